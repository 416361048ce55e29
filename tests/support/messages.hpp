// ploxa's messages that several test files expect word for word.
#pragma once

#include <string>

inline const std::string DELIMITER_REFUSAL = "error: found output delimiter in input data: No error";

// The refusal of a delimiter in the data, then its place and the ways out,
// with the program named "ploxa" (the tests that start it so name it as the
// system gives it).
// Escaping is named as a way out only for a delimiter it can escape.
inline std::string delimiter_refused(const std::string &name, unsigned long line, const std::string &byte = "'|'",
                                     bool escapable = true)
{
    return DELIMITER_REFUSAL + "\nploxa: " + name + ":" + std::to_string(line) + ": the delimiter " + byte +
           " is in the data: choose a delimiter the data lacks with -d" + (escapable ? ", or escape it with -e\n" : "\n");
}
