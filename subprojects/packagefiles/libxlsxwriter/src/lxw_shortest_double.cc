// Numbers as the worksheet XML holds them: the shortest text that reads back
// as the same double (std::to_chars, which never looks at the locale), with
// Excel's upper-case exponent. Negative zero keeps its sign as "-0.0", which
// readers that take a text without a point for an integer still read as a
// double.
#include <charconv>
#include <cstddef>
#include <cmath>
#include <cstring>

extern "C" int lxw_shortest_double(char* data, std::size_t size, double number) {
  if (number == 0 && std::signbit(number)) {
    std::memcpy(data, "-0.0", 5);
    return 0;
  }
  auto [end, ec] = std::to_chars(data, data + size - 1, number);
  if (ec != std::errc()) {
    data[0] = '\0';
    return -1;
  }
  *end = '\0';
  for (char* p = data; p != end; ++p) {
    if (*p == 'e') *p = 'E';
  }
  return 0;
}
