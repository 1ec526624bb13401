// relaunch: installed beside the program, started by it after an update has been downloaded.
//   relaunch INSTALL-FOLDER PID NEW-VERSION INSTALL-FOLDER go
// Waits for process PID to end, checks NEW-VERSION against its signature NEW-VERSION.sig with the
// release public key, puts it in place of INSTALL-FOLDER and starts it; on any failure starts
// the installed version again. What it did is logged to relaunch.log in the settings folder.
#include "update/Relaunch.h"

int main(int argc, char** argv) {
    return keyvio::RelaunchMain(argc, argv);
}
