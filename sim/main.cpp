// keyvio-sim: a simulated Keyvio card (over the vpcd virtual reader) and a simulated Corvane
// server, used by the tests and by the demo.
#include <cstdio>
#include <cstring>
#include <string>

int SimCardMain(int argc, char** argv);    // card/
int SimServerMain(int argc, char** argv);  // server/
void SimCardUsage();
void SimServerUsage();

static void Usage() {
    std::printf(
        "usage: keyvio-sim <command> [options]\n\n"
        "commands:\n"
        "  card     a simulated Keyvio card in a vpcd virtual reader; `keyvio-sim card --help`\n"
        "           documents its options, control commands and the card profile format\n"
        "  server   a simulated Corvane server, outside authentication servers, card-manager\n"
        "           page and update site; `keyvio-sim server --help` documents its options,\n"
        "           inspection endpoints and the scenario format\n"
        "\n"
        "The formats in full: sim/card/PROFILE.md and sim/server/SCENARIO.md.\n");
}

// Exit status 2 marks a missing or unknown command and 0 a request for help; otherwise the
// subcommand's result is returned. Help is recognised here only as the first argument, so "card
// --help" goes on to the subcommand.
int main(int argc, char** argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        Usage();
        return argc < 2 ? 2 : 0;
    }
    std::string cmd = argv[1];
    // Dropping the program name makes the command word argv[0] for the subcommand, with its
    // options from argv[1] on.
    if (cmd == "card") return SimCardMain(argc - 1, argv + 1);
    if (cmd == "server") return SimServerMain(argc - 1, argv + 1);
    std::fprintf(stderr, "keyvio-sim: unknown command '%s'\n", cmd.c_str());
    Usage();
    return 2;
}
