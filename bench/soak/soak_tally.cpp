#include "soak_tally.h"

#include <cstdlib>
#include <sstream>

namespace soak {

const char* ClientTally::Name(Count c) {
    static const char* const names[kCountCount] = {
        "connects", "refused", "welcomed", "frames", "bytes", "crossed_frames", "crossed_bytes",
        "corrupt", "lost_frames", "lost_bytes", "reordered", "after_notice", "bye_sent", "bye_replied",
        "bye_reply_lost", "kick_noticed", "half_close_checked", "hung", "oversize_closed",
        "oversize_not_closed", "stop_reader_cut", "burst_frames", "flood_connects", "unnoticed",
        "lagged", "silent_connects", "silent_held", "tls_hostile_closed", "tls_fin_checked",
        "tls_silent_served", "tls_silent_cut", "tls_flood_closed", "idle_closed",
        "idle_early", "idle_held", "ws_upgrade_answered", "ws_origin_answered", "ws_frame_answered",
        "ws_unanswered", "ws_wrong_answer", "ws_hostile_served", "ws_protocol_fault", "wss_welcomed",
        "ws_early_welcomed", "wss_upgrade_answered", "wss_origin_answered", "wss_frame_answered"};
    return names[c];
}

void ClientTally::Merge(const ClientTally& other) {
    for (int i = 0; i < kCountCount; ++i)
        counts[i] += other.counts[i];
    unnoticed.insert(unnoticed.end(), other.unnoticed.begin(), other.unnoticed.end());
    goodbyeLost.insert(goodbyeLost.end(), other.goodbyeLost.begin(), other.goodbyeLost.end());
    notes.insert(notes.end(), other.notes.begin(), other.notes.end());
}

std::string ClientTally::Line() const {
    std::string line = "tally";
    for (int i = 0; i < kCountCount; ++i)
        line += std::string(" ") + Name(static_cast<Count>(i)) + "=" + std::to_string(counts[i]);
    return line;
}

// Values replace the current counts rather than adding to them: "frames=12" sets counts[kFrames]
// to 12. Unknown names and words without '=' are skipped, and counters not named keep their value.
bool ClientTally::ReadLine(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "tally")
        return false;
    while (words >> word) {
        size_t equals = word.find('=');
        for (int i = 0; i < kCountCount && equals != std::string::npos; ++i)
            if (word.compare(0, equals, Name(static_cast<Count>(i))) == 0 && equals == std::string(Name(static_cast<Count>(i))).size())
                counts[i] = std::atol(word.c_str() + equals + 1);
    }
    return true;
}

}  // namespace soak
