#pragma once

#include "cli/commands.h"

#include "companies/passwordsource.h"

#include <optional>

namespace kesta::cli {

// Reads a certificate's or the mail account's password from the terminal with echo off; from a pipe, one line as it comes.
// Never from the command line, where other users could see it. No value at end of input.
std::optional<QString> askPassword(Io &io, const companies::PasswordRequest &request);

} // namespace kesta::cli
