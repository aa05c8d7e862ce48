// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

namespace orra::test
{
// Clicks the left mouse button at a point on the X screen through the XTest
// extension, as a user's click reaches a window that belongs to another
// toolkit (a hosted plug-in's own editor). False when there is no display
// or it lacks XTest.
bool clickOnScreen (int x, int y);

// Xvfb runs no window manager, so the atoms one would have made do not exist;
// JUCE looks those up only if they exist and its first desktop window then
// fails on atom 0. Making them once, before JUCE starts, lets a window open.
void makeWindowManagerAtoms();
} // namespace orra::test
