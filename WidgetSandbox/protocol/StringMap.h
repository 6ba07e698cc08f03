// A dictionary from text keys to text values (theme parameters, storage areas).
#pragma once

#include <functional>
#include <map>
#include <string>

namespace bw {

using StringMap = std::map<std::string, std::string, std::less<>>;

}  // namespace bw
