// Making operands safe before they become one word of a /bin/sh command.
#pragma once

#include <string>
#include <string_view>

// `value` unchanged when it holds only [A-Za-z0-9_.,:/@%+=-] (the empty text
// too, so ordinary commands keep their exact bytes), otherwise single-quoted
// with each embedded ' written as '\''. No quoted word can end the command or
// start a substitution.
std::string shell_word(std::string_view value);
