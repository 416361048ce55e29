// ploxa's messages that several test files expect word for word.
#pragma once

#include <string>

inline const std::string FOUND_DELIM = "error: found output delimiter in input data: No error";
