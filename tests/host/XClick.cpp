// SPDX-License-Identifier: AGPL-3.0-or-later
// Kept apart from the JUCE code: Xlib's headers define macros (None, Bool,
// Status) that clash with it.
#include "XClick.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <initializer_list>
#include <memory>

namespace orra::test
{
bool clickOnScreen (int x, int y)
{
    const std::unique_ptr<Display, decltype (&XCloseDisplay)> display (XOpenDisplay (nullptr), &XCloseDisplay);
    if (display == nullptr)
        return false;

    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (! XTestQueryExtension (display.get(), &eventBase, &errorBase, &major, &minor))
        return false;

    XTestFakeMotionEvent (display.get(), -1, x, y, CurrentTime);
    XTestFakeButtonEvent (display.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent (display.get(), 1, False, CurrentTime);
    XSync (display.get(), False);
    return true;
}

void makeWindowManagerAtoms()
{
    // The connection stays open: an X server that loses its last client
    // resets, and forgets its atoms with it.
    static const std::unique_ptr<Display, decltype (&XCloseDisplay)> display (XOpenDisplay (nullptr), &XCloseDisplay);
    if (display == nullptr)
        return;

    for (const auto* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                              "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
        XInternAtom (display.get(), name, False);
    XSync (display.get(), False);
}
} // namespace orra::test
