/*
 * Puts a default scheme before URL text by a plain prefix test.
 */
#include "keyer/web/address_rule.h"

namespace {

constexpr char kSchemeStart[] = "http";
constexpr char kDefaultScheme[] = "http://";

}  // namespace

std::string AddressForUrlField(const std::string& urlField) {
  // Text under four characters, even empty, just compares unequal; position 0 never throws.
  if (urlField.compare(0, sizeof kSchemeStart - 1, kSchemeStart) == 0) return urlField;
  return kDefaultScheme + urlField;
}
