// SPDX-License-Identifier: MIT
// The library's own byte-string functions against the plain meaning of
// each, at every length, alignment and position that their word and vector
// steps treat differently.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"

namespace {

TEST(Bytes, FindsTheFirstOfABytePairWhereverItIs)
{
    // A buffer of 'x' with room around it, so that no load past a range's
    // ends could go unseen by AddressSanitizer: each range is copied into a
    // block of exactly its size.
    for (size_t len = 0; len <= 40; len++)
        for (size_t at = 0; at <= len; at++)  // at == len: not there
            for (size_t second = at; second <= len; second += 3) {
                std::string text(len, 'x');
                if (at < len)
                    text[at] = '\n';
                if (second < len && second != at)
                    text[second] = '\0';
                std::vector<char> block(text.begin(), text.end());
                const char *p = block.data();
                const char *end = p + block.size();
                const size_t lf = text.find('\n'), nul = text.find('\0');
                const size_t either = std::min(lf, nul);
                auto offset = [p](const char *found) {
                    return found == nullptr ? std::string::npos : size_t(found - p);
                };
                SCOPED_TRACE("length " + std::to_string(len) + ", at " + std::to_string(at) + ", "
                             + std::to_string(second));
                EXPECT_EQ(offset(bytes::find(p, end, '\n')), lf);
                EXPECT_EQ(offset(bytes::find(p, end, '\0')), nul);
                EXPECT_EQ(offset(bytes::find_either(p, end, '\n', '\0')), either);
            }
}

TEST(Bytes, MovesOverlappingBytesEitherWay)
{
    for (size_t n = 0; n <= 40; n++)
        for (int shift : {-9, -8, -7, -3, -1, 1, 2, 3, 7, 8, 9, 17}) {
            std::string expect(80, '.');
            for (size_t i = 0; i < expect.size(); i++)
                expect[i] = static_cast<char>('A' + i % 50);
            std::string got = expect;
            const size_t from = 20;
            std::memmove(&expect[from + shift], &expect[from], n);
            bytes::move(&got[from + shift], &got[from], n);
            EXPECT_EQ(got, expect) << "length " << n << ", shift " << shift;
        }
}

TEST(Bytes, ComparesExactlyTheBytesGiven)
{
    for (size_t n = 0; n <= 40; n++)
        for (size_t differ = 0; differ <= n; differ++) {
            std::string a(n, 'k'), b(n, 'k');
            if (differ < n)
                b[differ] = 'K';
            std::vector<char> x(a.begin(), a.end()), y(b.begin(), b.end());
            EXPECT_EQ(bool(bytes::same(x.data(), y.data(), n)), differ == n) << n << " " << differ;
        }
}

}  // namespace
