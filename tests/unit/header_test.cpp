// SPDX-License-Identifier: MIT
// The public header takes a value kept as char * or as const char *, in
// C99, C11, C++98 and C++17 alike, without a warning (the build allows
// none), as one function: a call of either form reaches it with the very
// pointer given.
#include <gtest/gtest.h>

#include <zupackage.h>

#include <cstring>

#include "header_forms.h"

char **header_forms_last_value;

// The function itself, as the library defines it: "value" for any key but
// "absent", stored through VALUE when it is not NULL.
extern "C" int(zu_package_get)(const char *key, char **value)
{
    static char stored[] = "value";
    header_forms_last_value = value;
    if (std::strcmp(key, "absent") == 0)
        return 0;
    if (value != nullptr)
        *value = stored;
    return 1;
}

namespace {

TEST(PublicHeader, TakesTheValueAsCharOrAsConstCharInCAndCxx)
{
    for (void (*forms)(header_calls *) : {header_forms_c99, header_forms_c11, header_forms_cxx98}) {
        header_calls c = {};
        forms(&c);
        EXPECT_EQ(c.as_char + c.as_const + c.as_null, 3);
        EXPECT_STREQ(c.plain, "value");
        EXPECT_STREQ(c.constant, "value");
    }

    char *plain = nullptr;
    const char *constant = nullptr;
    const char **kept = &constant;
    EXPECT_EQ(zu_package_get("plain", &plain), 1);
    EXPECT_EQ(header_forms_last_value, &plain);
    EXPECT_EQ(zu_package_get("constant", &constant), 1);
    EXPECT_EQ(header_forms_last_value, const_cast<char **>(&constant));
    EXPECT_EQ(zu_package_get("constant", kept), 1);
    EXPECT_STREQ(constant, "value");
    EXPECT_EQ(zu_package_get("absent", &constant), 0);
    for (int found :
         {zu_package_get("null", nullptr), zu_package_get("null", NULL), zu_package_get("null", 0)}) {
        EXPECT_EQ(found, 1);
        EXPECT_EQ(header_forms_last_value, nullptr);
    }
    // The name is still the one function, whose address has its type.
    auto address = &zu_package_get;
    int (*typed)(const char *, char **) = address;
    EXPECT_EQ((zu_package_get)("plain", &plain), typed("plain", &plain));
}

}  // namespace
