/*
 * Draws random cases (a starting card, then steps with faults), runs them through a Runner and
 * lets RapidCheck shrink a failing one to a minimal case. Search first sets g_space and the
 * runner's filters from its options and the environment, then each run draws a start, puts it on a
 * new card and has RapidCheck build StepCommand objects. Their default constructor draws a step
 * through GenStep using g_space, so g_space must be filled before the check starts. A fault
 * travels back through runner.lastFault and an exception, which Search records and rethrows.
 */
#include "model/ModelSearch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

namespace model {

namespace {

// A number of [min, max): every value of the range at any size of the case (RapidCheck scales
// inRange down with the size, which would keep short cases to one-sector files and pulls at the
// first commands); it still shrinks towards min.
template <class T>
rc::Gen<T> Range(T min, T max) {
    return rc::gen::resize(100, rc::gen::inRange(min, max));
}

// Types of ordinary card files (no renewal or identity file, whose contents the program reads).
const std::vector<int> kTypes{3, 5, 12, 66, 69};

rc::Gen<int> GenType() {
    return rc::gen::resize(100, rc::gen::elementOf(kTypes));
}
// Sizes run from 4 to maxSize inclusive, since Range leaves out its upper bound, and shrink
// towards 4 bytes.
rc::Gen<StartFile> GenFile(int maxSize) {
    return rc::gen::construct<StartFile>(GenType(), Range(4, maxSize + 1));
}

// The search space of the command being generated (the state machine's commands are made by
// their default constructor).
SearchSpace g_space;

// `weight`, or 0 (never drawn) when the space leaves `word` out.
std::size_t W(const char* word, std::size_t weight) {
    // Words must match the spelling used at the call sites, such as "put", "RC.reset" or "pull".
    // At least one choice of a weighted draw has to keep a weight above zero.
    return g_space.excluded.count(word) ? 0 : weight;
}

// A null text gives an empty list and empty items are dropped, so "a,,b" gives a and b. Spaces are
// kept as part of an item.
std::vector<std::string> CommaList(const char* text) {
    std::vector<std::string> out;
    std::string item;
    for (const char* c = text ? text : "";; ++c) {
        // The terminating zero is handled like a comma so that the last item is stored before the
        // loop ends.
        if (*c == ',' || *c == 0) {
            if (!item.empty()) out.push_back(item);
            item.clear();
            if (*c == 0) break;
        } else {
            item += *c;
        }
    }
    return out;
}

// A container of `min` to `max` elements of `element`.
template <class Container, class T>
rc::Gen<Container> Sized(std::size_t min, std::size_t max, rc::Gen<T> element) {
    // The count is drawn first and the container then built with exactly that many elements; both
    // bounds are inclusive.
    return rc::gen::mapcat(Range(min, max + 1), [element](std::size_t n) {
        return rc::gen::container<Container>(n, element);
    });
}

rc::Gen<Fault> GenFault(bool faults) {
    if (!faults) return rc::gen::just(Fault{});
    const int paths = static_cast<int>(ServerFaultPaths().size());
    // One draw of 0..10: 0-4 no fault, 5-6 a refused write, 7 a server error, 8 a garbage
    // encryption reply, 9-10 a pull. It shrinks towards 0, so a minimal case keeps only the
    // faults it needs.
    return rc::gen::mapcat(Range(0, 11), [paths](int n) -> rc::Gen<Fault> {
        const auto none = rc::gen::just(Fault{});
        if (n < 5) return none;
        // An excluded fault turns into no fault instead of passing its share to the others:
        // without "pull", 7 of the 11 draws are fault-free instead of 5.
        if (n < 7) return W("refuse", 1) ? rc::gen::just(Fault{FaultKind::Refuse, 0}) : none;
        if (n < 8)
            return W("server", 1) ? rc::gen::map(Range(0, paths),
                                                 [](int p) {
                                                     return Fault{FaultKind::Server, p};
                                                 })
                                  : none;
        if (n < 9) return W("cipher", 1) ? rc::gen::just(Fault{FaultKind::Cipher, 0}) : none;
        // The pull comes after 1 to 39 commands.
        return W("pull", 1) ? rc::gen::map(Range(1, 40),
                                           [](int k) {
                                               return Fault{FaultKind::Pull, k};
                                           })
                            : none;
    });
}

// Draws one transaction record. GF and DF take an index from 0 to 7 while a starting card has at
// most five files, so an index can lie past the last file.
rc::Gen<Record> GenRecord(bool raw) {
    const auto with = [](const char* code, rc::Gen<int> arg) {
        // The lambda keeps the bare pointer, so code has to be a string literal that outlives the
        // generator.
        return rc::gen::map(arg, [code](int a) { return Record{code, {a}, ""}; });
    };
    const auto rc = [](const char* what) { return rc::gen::just(Record{"RC", {}, what}); };
    const auto pf =
        rc::gen::map(Sized<std::vector<std::pair<StartFile, bool>>>(
                         1, 2, rc::gen::pair(GenFile(90), rc::gen::arbitrary<bool>())),
                     [](const std::vector<std::pair<StartFile, bool>>& files) {
                         Record r{"PF", {}, ""};
                         // Three numbers per file, in order: a new 3/20 followed by a replaced
                         // 66/50 gives 3, 20, 0, 66, 50, 1.
                         for (const auto& [f, replace] : files)
                             r.args.insert(r.args.end(), {f.type, f.size, replace ? 1 : 0});
                         return r;
                     });
    const std::size_t r = raw ? 1 : 0;  // raw commands: never drawn without them
    // The weights add up to 14 without raw commands and 21 with them, so a third of the records
    // are then raw.
    return rc::gen::weightedOneOf<Record>(
        {{W("GF", 3), with("GF", Range(0, 8))},
         {W("GT", 1), with("GT", GenType())},
         {W("SD", 2), rc::gen::just(Record{"SD", {}, ""})},
         {W("DF", 3), with("DF", Range(0, 8))},
         {W("DT", 1), with("DT", GenType())},
         {W("PF", 3), pf},
         {W("CC", 1), rc::gen::just(Record{"CC", {}, ""})},
         {W("RC.reset", 3 * r), rc("reset")},
         {W("RC.config", 1 * r), rc("config")},
         {W("RC.zone", 1 * r), rc("zone")},
         {W("RW", 2 * r), rc::gen::map(GenFile(31), [](const StartFile& f) {
              return Record{"RW", {f.type, f.size}, ""};
          })}});
}

// A server plans a transaction on the directory it was sent: raw directory writes first, then
// deletions by entry, then the records that move the directory (file writes, deletion by type,
// clear). Reads stay where they are. One file-write record per transaction (its files are the
// transaction's one list).
std::vector<Record> Planned(std::vector<Record> records) {
    const auto phase = [](const Record& r) {
        if (r.code == "RW") return 1;
        if (r.code == "DF") return 2;
        if (r.code == "PF" || r.code == "DT" || r.code == "CC") return 3;
        return 0;
    };
    bool pf = false;
    // The flag is captured by reference because the algorithm may copy the predicate, and all
    // copies must see that a PF was already kept.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Record& r) {
                                     if (r.code != "PF") return false;
                                     if (pf) return true;
                                     pf = true;
                                     return false;
                                 }),
                  records.end());
    std::vector<Record> moving;
    for (const auto& r : records)
        if (phase(r)) moving.push_back(r);
    // The sort must be stable so that records of the same phase keep the order they were drawn in.
    std::stable_sort(moving.begin(), moving.end(),
                     [&](const Record& a, const Record& b) { return phase(a) < phase(b); });
    // The sorted records go back into the slots that moving records held, so reads keep their
    // positions: DT.3 GF.0 DF.1 RW.5/20 becomes RW.5/20 GF.0 DF.1 DT.3.
    std::size_t next = 0;
    for (auto& r : records)
        if (phase(r)) r = moving[next++];
    return records;
}

// Draws the operation alone; its fault stays at the default until GenStep fills it in.
rc::Gen<Step> GenOp(const SearchSpace& space) {
    const auto file = [](Op op) {
        return rc::gen::map(GenFile(90), [op](const StartFile& f) {
            Step s;
            s.op = op;
            s.file = f;
            return s;
        });
    };
    const auto type = [](Op op) {
        return rc::gen::map(GenType(), [op](int t) {
            Step s;
            s.op = op;
            // Only the type counts for a deletion; the size is a filler.
            s.file = {t, 1};
            return s;
        });
    };
    const auto plain = [](Op op) {
        Step s;
        s.op = op;
        return rc::gen::just(s);
    };
    const auto transaction =
        rc::gen::map(Sized<std::vector<Record>>(1, 5, GenRecord(space.rawCommands)),
                     [](const std::vector<Record>& records) {
                         Step s;
                         s.op = Op::Transaction;
                         // Dropping surplus PF records can shorten the list but never empty it,
                         // since the first one stays.
                         s.records = Planned(records);
                         return s;
                     });
    return rc::gen::weightedOneOf<Step>({{W("put", 3), file(Op::Put)},
                                         {W("replace", 2), file(Op::Replace)},
                                         {W("delete", 3), type(Op::Delete)},
                                         {W("delete-all", 1), type(Op::DeleteAll)},
                                         {W("compact", 1), plain(Op::Compact)},
                                         {W("trans", 6), transaction},
                                         {space.faults ? W("fill", 1) : 0, plain(Op::Fill)}});
}

// Empty because the Runner holds the reference model. With no preconditions on it, RapidCheck can
// drop any step of a sequence while shrinking.
struct GenState {};

class StepCommand : public rc::state::Command<GenState, Runner> {
public:
    // Dereferencing a generator draws a value and works only while RapidCheck is generating, which
    // is when it constructs commands. The step drawn here shrinks along with the sequence.
    StepCommand() : step_(*GenStep(g_space)) {}
    void run(const GenState&, Runner& runner) const override {
        const std::string fault = runner.Do(step_);
        if (fault.empty()) return;
        // Stored before RC_FAIL throws, because the handler in Search reads it.
        runner.lastFault = fault;
        RC_FAIL(fault);
    }
    void show(std::ostream& os) const override { os << ToText(step_); }

private:
    Step step_;
};

}  // namespace

rc::Gen<std::vector<StartFile>> GenStart() {
    return Sized<std::vector<StartFile>>(1, 5, GenFile(90));
}

rc::Gen<Step> GenStep(const SearchSpace& space) {
    // Operation and fault are drawn independently, so shrinking can remove the fault and leave the
    // operation unchanged, or the reverse.
    return rc::gen::apply(
        [](Step s, Fault f) {
            s.fault = f;
            return s;
        },
        GenOp(space), GenFault(space.faults));
}

SearchResult Search(Runner& runner, SearchOptions options) {
    rc::detail::TestParams params;
    params.seed = options.seed;
    params.maxSuccess = options.cases;
    params.maxSize = options.maxSize;
    // Parameters passed explicitly replace RapidCheck's own configuration, so values from
    // RC_PARAMS are copied by hand. Only those named in it are taken: "seed=7" changes the seed
    // and leaves the case count and size of the options, where copying everything would bring in
    // RapidCheck's defaults.
    if (const char* given = std::getenv("RC_PARAMS"); given && *given) {
        const rc::detail::TestParams& p = rc::detail::configuration().testParams;
        if (std::string(given).find("seed") != std::string::npos) params.seed = p.seed;
        if (std::string(given).find("max_success") != std::string::npos)
            params.maxSuccess = p.maxSuccess;
        if (std::string(given).find("max_size") != std::string::npos) params.maxSize = p.maxSize;
    }
    // Assigning the whole space discards exclusions left by an earlier search; the words from the
    // environment are then added to those of the options.
    g_space = options.space;
    for (const std::string& word : CommaList(std::getenv("KEYVIO_MODEL_EXCLUDE")))
        g_space.excluded.insert(word);
    runner.ignored = CommaList(std::getenv("KEYVIO_MODEL_IGNORE"));
    if (const char* only = std::getenv("KEYVIO_MODEL_ONLY")) runner.only = only;
    runner.verbose =
        std::getenv("KEYVIO_MODEL_VERBOSE") && *std::getenv("KEYVIO_MODEL_VERBOSE") == '1';
    SearchResult result;
    const auto began = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    rc::detail::TestMetadata metadata;
    metadata.id = "model/card-data";
    metadata.description = "card data under generated operations and faults";
    const auto outcome = rc::detail::checkTestable(
        [&] {
            const std::vector<StartFile> start = *GenStart();
            // Shrinking attempts run this body too, so runs can exceed the number of generated
            // cases.
            ++result.runs;
            const std::string why = runner.NewCard(start);
            if (!why.empty()) {
                result.minimal = ToText(start) + "\n# start: " + why;
                RC_FAIL("start: " + why);
            }
            try {
                rc::state::check(GenState{}, runner,
                                 rc::state::gen::execOneOfWithArgs<StepCommand>());
            } catch (...) {
                // The failing case (a smaller one replaces it at each step of the shrinking).
                if (!result.failed) {
                    result.failed = true;
                    result.casesToFirstFailure = result.runs;
                    result.secondsToFirstFailure = seconds();
                }
                result.minimal = runner.CurrentCase() + "\n# " + runner.lastFault;
                // RapidCheck learns of the failure from the exception; without the rethrow the
                // case would count as passed.
                throw;
            }
        },
        metadata, params);
    result.seconds = seconds();
    std::ostringstream report;
    rc::detail::printResultMessage(outcome, report);
    result.report = "seed=" + std::to_string(params.seed) + ": " + report.str();
    // The final outcome decides, which also covers a card that could not be set up and a check
    // that RapidCheck gave up on, neither of which needs to pass through the handler above.
    result.failed = !outcome.template is<rc::detail::SuccessResult>();
    return result;
}

}  // namespace model
