// ploxa's messages that several test files expect word for word.
#pragma once

#include <string>

inline const std::string DELIMITER_REFUSAL = "error: found output delimiter in input data: No error";
