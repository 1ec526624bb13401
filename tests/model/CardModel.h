// Model-based tests of the card's data: generated sequences of file operations and card
// transactions, each with a fault (a refused card write, a server error, a wrong encryption
// reply, the card pulled at a command), carried out by the program's own card stack on the real
// PC/SC stack. After every step the card is read back (its stored zones, and the program's own
// reader on a new card object) and compared with a reference model of what the program reported:
// a step reported done leaves exactly its result; a step reported failed leaves the card as it
// was, or in one of the states the operation passes through on its way to its result. The
// directory must always be readable and no file the model holds may be lost or changed.
//
// A case is a starting card and a list of steps. Both have a one-line text form, which a failing
// run prints and the recorded regression cases are written in:
//
//   start 66/40 3/20 12/70          files of type 66 (40 bytes), 3 (20 bytes), 12 (70 bytes)
//   put 69/30                       a new file (entry index -2)
//   replace 66/50                   the first file of type 66 replaced (index -1)
//   delete 66                       the first file of type 66 deleted
//   delete-all 66                   every file of type 66 deleted, one directory write
//   compact                         the directory written back compacted
//   fill                            the card filled with copies of its first file
//   trans GF.1 RC.reset DF.0 ET     a card transaction; records below
//   ... ! refuse                    with a fault: every card write refused
//   ... ! server encryptstring      the first request to /sc/encryptstring answered 503
//   ... ! cipher                    the first encryption reply garbage
//   ... ! pull 7                    the card pulled after 7 commands, then put back
//
// Transaction records: GF.n (upload the n-th file of the card, counted among the files in use),
// GT.t (upload the files of type t), SD (card dump), DF.n (delete the n-th file), DT.t (delete
// type t), PF.t/size/new|rep[+...] (the server's files written: new entries or the first of the
// type replaced), CC (clear), RC.reset (reset crypto), RC.config (read the configuration zone),
// RC.zone (select zone 0, read its first 16 bytes), RW.t/size (raw commands that write a new
// one-sector file and the directory block naming it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/ModelStack.h"
#include "support/ScriptedPrompts.h"

namespace model {

struct StartFile {
    int type = 3;
    int size = 10;
};

enum class FaultKind { None, Refuse, Server, Cipher, Pull };
struct Fault {
    FaultKind kind = FaultKind::None;
    int arg = 0;  // Server: index into ServerFaultPaths(); Pull: commands answered before the pull
};
// The request paths a server fault can hit.
const std::vector<std::string>& ServerFaultPaths();

struct Record {
    std::string code;       // GF GT SD DF DT PF CC RC RW
    std::vector<int> args;  // GF/DF: n; GT/DT: type; PF: type,size,replace per file; RW: type,size
    std::string rc;         // RC: reset, config, zone
};

enum class Op { Put, Replace, Delete, DeleteAll, Compact, Fill, Transaction };
struct Step {
    Op op = Op::Compact;
    StartFile file;                // Put, Replace (type and size); Delete, DeleteAll (type)
    std::vector<Record> records;  // Transaction
    Fault fault;
};

struct Case {
    std::vector<StartFile> start;
    std::vector<Step> steps;
};

std::string ToText(const Step& step);
std::string ToText(const std::vector<StartFile>& start);
std::string ToText(const Case& c);
std::optional<Step> StepFromText(const std::string& line);
std::optional<Case> CaseFromText(const std::string& text);

// The files of a card as a sorted list of (type, bytes with the padding of the last sector).
using FileSet = std::vector<std::pair<int, std::string>>;

// Carries out cases on one ModelStack and checks each step against the reference model.
class Runner {
public:
    bool Begin(uint16_t readerPort, std::string& why);
    void End();
    // A fresh card holding `start`; empty, or what went wrong (the harness, not the program).
    std::string NewCard(const std::vector<StartFile>& start);
    // Carries out one step and checks the card; empty, or the fault found.
    std::string Do(const Step& step);
    // NewCard and every step; empty, or "step N (text): fault".
    std::string Replay(const Case& c);

    // The case being run, in text form (its steps so far), for the report of a failure.
    std::string CurrentCase() const;
    // Cases started and steps carried out so far; the last fault a step found.
    int cases = 0, steps = 0;
    std::string lastFault;
    // Faults whose report contains one of these are passed over (counted in `ignoredFaults`):
    // a long run hunting past faults already found.
    std::vector<std::string> ignored;
    std::string only;  // when set, every fault whose report does not contain it is passed over
    int ignoredFaults = 0;
    bool verbose = false;  // every case and step on stdout (KEYVIO_MODEL_VERBOSE=1)

private:
    std::string Data(int type, int size);
    std::string CheckCard(const FileSet& expectAtLeast);
    std::string CheckedStep(const Step& step);

    ModelStack stack_;
    testsupport::ScriptedPrompts* prompts_ = nullptr;
    std::vector<StartFile> start_;
    std::vector<Step> done_;
    int serial_ = 0;
    int transaction_ = 0;
    FileSet held_;  // the card's files as the model holds them after the last step
};

}  // namespace model
