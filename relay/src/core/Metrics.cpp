// SPDX-License-Identifier: AGPL-3.0-or-later
#include "core/Metrics.h"

#include <sstream>

namespace orra::relay
{
// Adds up two arrays of the same shape, one for datagrams that reached this node directly and one
// for packets from other nodes, both indexed by the numeric value of a DropReason. With 3 local
// and 2 cluster packets dropped as tooLarge, index 0 adds 5. It equals the sum of the counts
// forEachDrop hands out, since the zeros skipped there add nothing.
std::uint64_t Metrics::droppedTotal() const
{
    std::uint64_t total = 0;
    // dropReasonCount spans the reasons named in DropReason, the parser's and the rooms', so a
    // reason added to any of those groups is summed here without a change, as long as both arrays
    // are sized by the same constant.
    for (std::size_t reason = 0; reason < dropReasonCount; ++reason)
        total += packetsDropped[reason] + clusterPacketsDropped[reason];
    return total;
}

// Calls visit at most twice per reason, the local count first and then the cluster one, told apart
// by a prefix to put before the reason's name. For 3 local and 2 cluster drops as tooLarge it
// calls ("", tooLarge, 3), then ("cluster_", tooLarge, 2). visit runs before this returns, so it
// may capture the caller's locals by reference.
void Metrics::forEachDrop (const std::function<void (std::string_view, DropReason, std::uint64_t)>& visit) const
{
    for (std::size_t reason = 0; reason < dropReasonCount; ++reason)
    {
        // A reason that never occurred is left out, which keeps the output short. A reader must
        // therefore take an absent reason as zero. The cast is valid for values without an
        // enumerator of their own too, because DropReason has a fixed underlying type.
        if (packetsDropped[reason] > 0)
            visit ("", static_cast<DropReason> (reason), packetsDropped[reason]);
        if (clusterPacketsDropped[reason] > 0)
            visit ("cluster_", static_cast<DropReason> (reason), clusterPacketsDropped[reason]);
    }
}

// Writes the Prometheus text format from two sources: the totals kept in this object, and the
// gauges and per-room figures the caller passes in. Each metric's lines must stay together under a
// single HELP and TYPE pair, so a new labelled metric needs one header call followed by all its
// samples. Each room may appear only once in rooms, or two samples would carry the same labels.
std::string Metrics::render (const Gauges& gauges, const std::vector<std::pair<std::string, RoomFigures>>& rooms) const
{
    std::ostringstream out;
    // The helpers below all go through this one, so that no sample is written before its type is
    // declared. The help text is written as it is: it must hold no newline or backslash.
    auto header = [&out] (const char* type, const char* name, const char* help)
    {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    };
    // counter ("x", "Help.", 5) gives three lines: "# HELP x Help.", "# TYPE x counter" and "x 5".
    auto counter = [&] (const char* name, const char* help, std::uint64_t value)
    {
        header ("counter", name, help);
        out << name << ' ' << value << '\n';
    };
    auto gauge = [&] (const char* name, const char* help, std::uint64_t value)
    {
        header ("gauge", name, help);
        out << name << ' ' << value << '\n';
    };
    // The map's keys become label values unescaped, so they must hold no quote, backslash or
    // newline. A reason shows up once the map has an entry for it; an empty map leaves just the
    // header.
    auto byReason = [&] (const char* name, const char* help, const std::map<std::string, std::uint64_t>& counts)
    {
        header ("counter", name, help);
        for (const auto& [reason, count] : counts)
            out << name << "{reason=\"" << reason << "\"} " << count << '\n';
    };
    // values is generic because the callers pass different containers; each must be indexable by
    // indexOf (tier) for the tiers written.
    auto perTier = [&] (const char* type, const char* name, const char* help, const auto& values, bool compressedOnly)
    {
        header (type, name, help);
        // Skipping the original does not shift the others: each value is still looked up by its
        // own tier's index, not by its position in the output.
        for (const auto tier : allTiers)
            if (! compressedOnly || tier != Tier::original)
                out << name << "{tier=\"" << toString (tier) << "\"} " << values[indexOf (tier)] << '\n';
    };
    // Room codes hold only [a-z0-9_-], so they need no label escaping.
    auto perRoom = [&] (const char* type, const char* name, const char* help, auto value)
    {
        // Walks all the rooms once per metric instead of writing all metrics of a room together,
        // since the format wants a metric's samples in one block.
        header (type, name, help);
        for (const auto& [room, figures] : rooms)
            out << name << "{room=\"" << room << "\"} " << value (figures) << '\n';
    };

    counter ("orra_relay_datagrams_received_total", "UDP datagrams received.", datagramsReceived);
    counter ("orra_relay_packets_forwarded_total", "Stream packets accepted and fanned out.", packetsForwarded);
    // Written by hand, as the samples come from forEachDrop, whose callback adds just the lines.
    // The header appears even when nothing was dropped.
    header ("counter", "orra_relay_packets_dropped_total", "Datagrams dropped, by reason (cluster_: packets from other nodes).");
    forEachDrop ([&out] (std::string_view prefix, DropReason reason, std::uint64_t count)
                 { out << "orra_relay_packets_dropped_total{reason=\"" << prefix << toString (reason) << "\"} " << count << '\n'; });
    counter ("orra_relay_sequence_gaps_total", "Packets missing from streams (sequence gaps).", sequenceGaps);
    counter ("orra_relay_messages_sent_total", "WebSocket messages written to listeners.", messagesSent);
    counter ("orra_relay_bytes_sent_total", "Bytes written to listeners.", bytesSent);
    perTier ("counter", "orra_relay_tier_bytes_sent_total", "Bytes written to listeners, per tier.", bytesSentPerTier, false);
    perTier ("gauge", "orra_relay_tier_listeners", "Listeners hearing each tier (a page that has not pressed Listen hears none).", gauges.listenersPerTier, false);
    perTier ("counter", "orra_relay_tier_frames_encoded_total", "Opus frames encoded (once per room, whatever the listeners), per tier.", framesEncoded, true);
    gauge ("orra_relay_encoders", "Encoders running: one per room and compressed tier with listeners.", gauges.encoders);
    counter ("orra_relay_encoders_started_total", "Encoders started.", encodersStarted);
    counter ("orra_relay_encoder_failures_total", "Encoders that failed; their listeners moved to the original.", encoderFailures);
    counter ("orra_relay_encoder_packets_dropped_total", "Packets not encoded because a room's encoding loop was that far behind.",
             encoderPacketsDropped);
    counter ("orra_relay_tier_flushes_total", "Opus tiers whose last partial frame was sent when their stream went quiet.", tierFlushes);
    counter ("orra_relay_tier_changes_refused_total", "Tier changes refused for coming faster than one in 250 ms.", tierChangesRefused);
    counter ("orra_relay_listener_queue_drops_total", "Packets a slow listener lost from its own queue.", listenerQueueDrops);
    counter ("orra_relay_listeners_disconnected_slow_total", "Listeners disconnected for falling too far behind.", listenersDisconnectedSlow);
    counter ("orra_relay_listeners_disconnected_stuck_total", "Listeners disconnected for a write that did not complete in time (a peer that stopped reading).",
             listenersDisconnectedStuck);
    counter ("orra_relay_listener_reads_paused_total", "Times a listener's requests went unread while its replies waited.", listenerReadsPaused);
    counter ("orra_relay_listener_messages_ignored_total", "Texts of types the relay does not know and binary frames, from listeners.",
             listenerMessagesIgnored);
    counter ("orra_relay_listeners_disconnected_flooding_total", "Listeners closed for sending more messages too fast than a page ever does.",
             listenersDisconnectedFlooding);
    counter ("orra_relay_listeners_accepted_total", "Listener connections accepted.", listenersAccepted);
    byReason ("orra_relay_listeners_refused_total", "Listener connections refused, by reason.", listenersRefused);
    byReason ("orra_relay_connections_refused_total", "Connections closed at once for a limit, by reason.", connectionsRefused);
    counter ("orra_relay_requests_rate_limited_total", "Page loads and WebSocket joins refused with 429.", requestsRateLimited);
    counter ("orra_relay_upgrades_forbidden_origin_total", "WebSocket joins refused with 403: another site's page.", upgradesForbiddenOrigin);
    counter ("orra_relay_accept_paused_no_descriptors_total", "Times accepting paused because the process was out of descriptors.", acceptPausesNoDescriptors);
    byReason ("orra_relay_rooms_evicted_total", "Rooms that made way for a new stream while the rooms were full, by reason.", roomsEvicted);
    counter ("orra_relay_room_reports_total", "Listeners' reports of how they hear the stream, taken for the room view.", roomReports);
    // Here and for the notes below, the position in the names array is the index into the counts,
    // so both must keep the same order. Unlike packet drops, reasons with a zero count are written
    // too.
    header ("counter", "orra_relay_room_reports_refused_total", "Reports and room view requests refused, by reason.");
    for (std::size_t reason = 0; reason < reportRefusalNames.size(); ++reason)
        out << "orra_relay_room_reports_refused_total{reason=\"" << reportRefusalNames[reason] << "\"} " << roomReportsRefused[reason] << '\n';
    counter ("orra_relay_notes_total", "Listeners' notes kept and told to their rooms.", notesTaken);
    header ("counter", "orra_relay_notes_refused_total", "Listeners' notes refused, by reason.");
    for (std::size_t reason = 0; reason < noteRefusalNames.size(); ++reason)
        out << "orra_relay_notes_refused_total{reason=\"" << noteRefusalNames[reason] << "\"} " << notesRefused[reason] << '\n';
    counter ("orra_relay_room_summaries_sent_total", "Room summaries sent to pages that show the room view.", roomSummariesSent);
    // Three groups of samples share this one metric, so their result labels must differ from each
    // other across the groups.
    header ("counter", "orra_relay_timelines_total", "Timeline datagrams: passed on to listeners, refused by the rooms, or malformed, by result.");
    out << "orra_relay_timelines_total{result=\"passed_on\"} " << timelinesPassedOn << '\n';
    for (std::size_t reason = 0; reason < timelineRefusalNames.size(); ++reason)
        out << "orra_relay_timelines_total{result=\"" << timelineRefusalNames[reason] << "\"} " << timelinesRefused[reason] << '\n';
    // The counts are indexed by the error's enum value and not by its place in allTimelineErrors,
    // so reordering that list changes just the order of the lines.
    for (const auto error : protocol::allTimelineErrors)
        out << "orra_relay_timelines_total{result=\"" << protocol::toString (error) << "\"} "
            << timelinesMalformed[static_cast<std::size_t> (error)] << '\n';
    // Without cluster figures these metrics are absent altogether, headers included, rather than
    // reported as zero.
    if (const auto& cluster = gauges.cluster)
    {
        gauge ("orra_relay_cluster_connected", "1 while connected to a NATS server of the cluster.", cluster->connected ? 1 : 0);
        gauge ("orra_relay_cluster_ownership_ready", "1 once the room ownership bucket answers.", cluster->ownershipReady ? 1 : 0);
        gauge ("orra_relay_cluster_subscriptions", "Rooms this node subscribes to (it has listeners there).", cluster->subscriptions);
        gauge ("orra_relay_cluster_rooms_owned", "Rooms this node holds the claim of.", cluster->claimsHeld);
        counter ("orra_relay_cluster_publishes_total", "Packets of local sources published to the cluster.", cluster->publishes);
        counter ("orra_relay_cluster_publish_failures_total", "Packets NATS would not take (its reconnect buffer full).", cluster->publishFailures);
        counter ("orra_relay_cluster_received_total", "Packets received from other nodes.", cluster->received);
        counter ("orra_relay_cluster_ownership_refusals_total", "Packets refused because another node owns the room.", cluster->ownershipRefusals);
        counter ("orra_relay_cluster_reconnects_total", "Connections to a NATS server made after losing one.", cluster->reconnects);
        counter ("orra_relay_cluster_signature_failures_total", "Packets and claims from NATS without a valid cluster signature, ignored.", cluster->unsignedDropped);
        counter ("orra_relay_cluster_replays_dropped_total", "Signed packets and claims from NATS seen before or stamped too long ago (played back from a recording), ignored.",
                 cluster->replaysDropped);
    }
    // Taken from the same vector as the per-room samples, so it matches the number of lines under
    // each of those metrics.
    gauge ("orra_relay_rooms", "Rooms with a stream or a listener.", rooms.size());
    gauge ("orra_relay_listeners", "Connected listeners.", gauges.listeners);
    gauge ("orra_relay_connections", "Open HTTP and WebSocket connections on the public port.", gauges.connections);
    // A room missing from rooms has no samples at all, so these per-room counters end when their
    // room leaves the list, and their sum can fall below the relay's totals.
    perRoom ("counter", "orra_relay_room_packets_total", "Packets forwarded, per room.", [] (const RoomFigures& r) { return r.packets; });
    perRoom ("counter", "orra_relay_room_sequence_gaps_total", "Packets missing, per room.", [] (const RoomFigures& r) { return r.gaps; });
    perRoom ("counter", "orra_relay_room_packets_late_total", "Packets that arrived after a later one and were dropped, per room.", [] (const RoomFigures& r) { return r.late; });
    perRoom ("counter", "orra_relay_room_encoder_seconds_total", "Time spent encoding the room's compressed tiers.", [] (const RoomFigures& r) { return r.encoderSeconds; });
    perRoom ("gauge", "orra_relay_room_listeners", "Listeners, per room.", [] (const RoomFigures& r) { return r.listeners; });
    return out.str();
}
} // namespace orra::relay
