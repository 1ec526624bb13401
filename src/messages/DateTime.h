// The program's one date-time text form, used by the status log and the settings file:
// "YYYY-MM-DD HH:MM:SS" in local time, with the time left out when it is exactly midnight.
#pragma once

#include <optional>
#include <string>

#include "Messages.h"

namespace keyvio {

std::string FormatDateTime(TDateTime t);
// Accepts what FormatDateTime writes (the time part optional); nullopt for anything else.
std::optional<TDateTime> ParseDateTime(const std::string& text);
// Local midnight of the given calendar day.
TDateTime MakeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace keyvio
