// SPDX-License-Identifier: MIT
// What the unit tests of the reader and of the table share.
#ifndef ZUPACKAGE_TESTS_UNIT_H
#define ZUPACKAGE_TESTS_UNIT_H

#include <map>
#include <string>

#include "zupackage-testing.h"

namespace unit {

using Table = std::map<std::string, std::string>;

// Everything in TABLE, as a map; fails the test if its size says otherwise.
Table contents(const settings_table *table);

}  // namespace unit

#endif
