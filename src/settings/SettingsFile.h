// Reading and writing the settings file "CardUtility.ini" (section "Settings"). The whole file
// is read into memory and written back whole, so sections and keys the program does not know
// stay as they were.
#pragma once

#include <string>

#include "settings/Settings.h"

namespace keyvio {

inline constexpr const char* kSettingsSection = "Settings";

// The folder "CardUtility" inside the platform's settings folder.
std::string SettingsFolder();
// SettingsFolder() + "/CardUtility.ini".
std::string SettingsFileName();

// Reads the file into `s`. A missing file reads as empty (every setting at its default).
//  - atStartup: when the folder cannot be created, every setting is set to its default; at a
//    later re-read the values in memory stay as they are. No message either way.
//  - serverBound: the embedded server listens already, so "ServerPort" keeps the port in memory.
// Keys of the section other than the known ones are stored with ProgramSettings::setValue.
// An unreadable file posts the two read errors and sets the defaults. Returns true when the file
// was read (or was missing).
bool LoadSettingsFile(ProgramSettings& s, bool atStartup, bool serverBound);

// Writes the settings that are stored ("ServerURL" and "ServerPort" never are) into the file,
// keeping everything else in it. An error posts the two save errors. Returns true when written.
bool SaveSettingsFile(const ProgramSettings& s);

// The decimal port of a "ServerPort" value; the default port for anything that is not a whole
// number from 1 to 65535.
int32_t ParseServerPort(const std::string& text);

}  // namespace keyvio
