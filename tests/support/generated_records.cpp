#include "generated_records.hpp"

#include <algorithm>
#include <random>

std::string numbered_records(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out;
    for (std::size_t i = 0; out.size() < size; i++) {
        std::string n = std::to_string(i);
        auto pick = rng() % 100;
        if (pick == 0)
            out += n + ",\"long " + std::string(3000 + rng() % 6000, 'L') + "\"\n";
        else if (pick < 3)
            out += n + ",plain,\"cr\rinside\"\r\n";
        else
            out += n + ",\"name " + n + ", x\",\"two\nlines\"\n";
    }
    out.resize(size);
    // Cut where it may be, it still ends outside quotes, as a whole file
    // would: its last byte is a quote, or is not, as the count needs.
    if (size > 0 && std::count(out.begin(), out.end(), '"') % 2 != 0)
        out.back() = out.back() == '"' ? 'x' : '"';
    return out;
}

std::string simple_records(std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; i++) {
        std::string n = std::to_string(i);
        out += n + ",\"name " + n + ", x\",\"two\nlines\"\n";
    }
    return out;
}

std::string simple_records_converted(std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; i++) {
        std::string n = std::to_string(i);
        out += n + "|name " + n + ", x|two lines\n";
    }
    return out;
}
