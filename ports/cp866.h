// UTF-8 to CP866 (DOS Cyrillic), the code page of port.out.
#pragma once

#include <string>
#include <string_view>

// Characters that CP866 lacks become '?'.
std::string to_cp866(std::string_view utf8);
