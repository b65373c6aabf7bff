// SHA-256 in lower-case hex: the key's name in the ledger and each saved photo's hash.
#pragma once

#include <string>
#include <string_view>

std::string hash_sha256(std::string_view bytes);
