// Content language of a text.
#pragma once

#include <cstdint>

namespace kelvarin::lang {

// `Auto` asks for detection per text; the others force a language. Stored in one byte, in this
// order.
enum class Lang : std::uint8_t { Auto, En, Zh, Ko, Es };

}  // namespace kelvarin::lang
