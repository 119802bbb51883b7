// summary.json: the figures of one mmr-play run in a fixed layout (docs/MMR-PLAY.md lists
// every field). Every field is always there; null means not measured in this run.
#pragma once

#include <string>

#include "tools/mmr-play/client_log.h"
#include "tools/mmr-play/input_check.h"
#include "tools/mmr-play/player.h"
#include "tools/mmr-play/report.h"

namespace mmr::play {

// Raised when a field changes meaning or goes; new fields keep the version.
constexpr int kSummarySchemaVersion = 1;

// `client` null: no client ran. `outcome_override` replaces the play's outcome word when
// the run ended before a play ("bad_input").
std::string SummaryJson(const InputInfo& input, const PlayStats& play, const ClientTally* client,
                        const PictureReport& pictures);

}  // namespace mmr::play
