// The RapidCheck side of the model tests: generators of starting cards and steps, the state
// machine's one command (a step, shown in its text form), and a search that runs generated cases
// on a Runner until one fails, then shrinks it to a minimal sequence.
#pragma once

#include <rapidcheck.h>
#include <rapidcheck/state.h>

#include <cstdint>
#include <set>
#include <string>

#include "model/CardModel.h"

namespace model {

// Which space the generators draw from.
struct SearchSpace {
    bool faults = true;       // steps carry faults (refused writes, server errors, pulls...)
    bool rawCommands = true;  // transactions hold RC records (raw reads, crypto resets, raw writes)
    // Words of the text form never drawn: operations (put, replace, delete, delete-all, compact,
    // fill, trans), records (GF GT SD DF DT PF CC RW RC.reset RC.config RC.zone) and faults
    // (refuse, server, cipher, pull). KEYVIO_MODEL_EXCLUDE adds to it (comma-separated): a long
    // run that hunts for a fault past the ones already found leaves out what leads to those.
    std::set<std::string> excluded;
};

rc::Gen<std::vector<StartFile>> GenStart();
rc::Gen<Step> GenStep(const SearchSpace& space);

struct SearchOptions {
    uint64_t seed = 1;
    int cases = 10;    // cases that must pass
    int maxSize = 11;  // a case has at most maxSize + 1 steps
    SearchSpace space;
};

struct SearchResult {
    bool failed = false;
    std::string report;           // RapidCheck's report of the minimal case
    std::string minimal;          // the minimal case in text form, with the fault found
    int casesToFirstFailure = 0;  // cases run up to and including the first failing one
    double secondsToFirstFailure = 0;
    double seconds = 0;  // the whole search, shrinking included
    int runs = 0;        // cases run, shrinking included
};

// Runs the search on `runner`. RC_PARAMS (seed, max_success, max_size) overrides the options
// when it is set; KEYVIO_MODEL_EXCLUDE adds to the excluded words and KEYVIO_MODEL_IGNORE
// (comma-separated texts) makes the runner pass over faults whose report contains one of them,
// KEYVIO_MODEL_ONLY over every fault whose report does not contain it.
SearchResult Search(Runner& runner, SearchOptions options);

}  // namespace model
