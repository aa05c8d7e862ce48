/*
 * Turns the relay's counters into the Prometheus text format and adds up the dropped packets over
 * their reasons. render writes the process-wide series first and the ones labelled by room last,
 * each opened by its HELP and TYPE lines. It changes nothing: the listener count and room figures
 * come from the caller, and the text is built in memory and returned whole.
 */
#include "Metrics.h"

#include <sstream>

namespace orra::relay
{
std::uint64_t Metrics::droppedTotal() const
{
    // Added up on each call rather than kept beside the map, so the total cannot drift from the
    // reasons; it is 0 before the first drop.
    std::uint64_t total = 0;
    for (const auto& [reason, count] : packetsDropped)
        total += count;
    return total;
}

std::string Metrics::render (std::size_t listeners, const std::vector<RoomFigures>& rooms) const
{
    std::ostringstream out;
    auto series = [&out] (const char* type, const char* name, const char* help, std::uint64_t value)
    {
        // Writes a complete family with a single unlabelled sample: a gauge x of 3 ends in the
        // lines "# TYPE x gauge" and "x 3".
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n' << name << ' ' << value << '\n';
    };
    auto counter = [&series] (const char* name, const char* help, std::uint64_t value) { series ("counter", name, help, value); };
    auto gauge = [&series] (const char* name, const char* help, std::uint64_t value) { series ("gauge", name, help, value); };

    counter ("orra_relay_datagrams_received_total", "UDP datagrams received.", datagramsReceived);
    counter ("orra_relay_packets_forwarded_total", "Stream packets accepted and fanned out.", packetsForwarded);

    out << "# HELP orra_relay_packets_dropped_total Datagrams dropped, by reason.\n"
           "# TYPE orra_relay_packets_dropped_total counter\n";
    // HELP and TYPE stand outside the loop because the format allows them once per name. A reason
    // has no sample until its first drop, and must hold no quote, backslash or newline, as it goes
    // into the label unescaped.
    for (const auto& [reason, count] : packetsDropped)
        out << "orra_relay_packets_dropped_total{reason=\"" << reason << "\"} " << count << '\n';

    counter ("orra_relay_sequence_gaps_total", "Packets missing from streams (sequence gaps).", sequenceGaps);
    counter ("orra_relay_packets_reordered_total", "Packets that arrived after a later one and were dropped.", packetsReordered);
    counter ("orra_relay_messages_sent_total", "WebSocket messages written to listeners.", messagesSent);
    counter ("orra_relay_bytes_sent_total", "Bytes written to listeners.", bytesSent);
    counter ("orra_relay_listener_queue_drops_total", "Packets a slow listener lost from its own queue.", listenerQueueDrops);
    counter ("orra_relay_listeners_disconnected_slow_total", "Listeners disconnected for falling too far behind.", listenersDisconnectedSlow);
    counter ("orra_relay_listeners_accepted_total", "Listener connections accepted.", listenersAccepted);

    out << "# HELP orra_relay_listeners_refused_total Listener connections refused, by reason.\n"
           "# TYPE orra_relay_listeners_refused_total counter\n";
    for (const auto& [reason, count] : listenersRefused)
        out << "orra_relay_listeners_refused_total{reason=\"" << reason << "\"} " << count << '\n';

    gauge ("orra_relay_rooms", "Rooms with a stream or a listener.", rooms.size());
    gauge ("orra_relay_listeners", "Connected listeners.", listeners);

    // Room codes hold only [a-z0-9_-], so they need no label escaping.
    auto perRoom = [&out, &rooms] (const char* name, const char* type, const char* help, auto value)
    {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
        // The rooms are walked once per family, not once in all, because the format keeps the
        // samples of one name together.
        for (const auto& room : rooms)
            out << name << "{room=\"" << room.room << "\"} " << value (room) << '\n';
    };
    perRoom ("orra_relay_room_packets_total", "counter", "Packets forwarded, per room.", [] (const RoomFigures& r) { return r.packets; });
    perRoom ("orra_relay_room_sequence_gaps_total", "counter", "Packets missing, per room.", [] (const RoomFigures& r) { return r.gaps; });
    perRoom ("orra_relay_room_packets_reordered_total", "counter", "Late packets dropped, per room.", [] (const RoomFigures& r) { return r.reordered; });
    perRoom ("orra_relay_room_listeners", "gauge", "Listeners, per room.", [] (const RoomFigures& r) { return r.listeners; });
    return out.str();
}
} // namespace orra::relay
