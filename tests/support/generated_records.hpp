// Generated records of CSV, for the tests that need much of it.
#pragma once

#include <cstddef>
#include <string>

// `size` bytes of numbered records, mostly N,"name N, x","two<LF>lines",
// with quoted CRs and long fields among them, ending outside quotes; the
// same for the same seed.
std::string numbered_records(std::size_t size, unsigned seed);

// `count` records N,"name N, x","two<LF>lines", and what ploxa makes of them
// with its default settings.
std::string simple_records(std::size_t count);
std::string simple_records_converted(std::size_t count);
