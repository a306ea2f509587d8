// nps-admin painel-chave: creates and revokes the access keys of the results dashboard. It
// needs no database: it only changes the keys file that the server watches.
#pragma once

#include <span>
#include <string>

namespace admin {

extern const char kPainelChaveUsage[];

// Runs "painel-chave" with the arguments after the subcommand's name and returns the exit
// status: 0 done; 1 the file could not be read, parsed or written, or the name is taken or
// unknown; 2 usage. A new key is printed on stdout, once, and nowhere else.
int RunPainelChave(std::span<const std::string> args);

}  // namespace admin
