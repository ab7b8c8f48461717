// SPDX-License-Identifier: MIT
// The library's own byte-string functions against the plain meaning of
// each, at every length, alignment and position that their word and vector
// steps treat differently.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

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
    for (size_t n = 0; n <= 100; n++)
        for (size_t differ = 0; differ <= n; differ++) {
            std::string a(n, 'k'), b(n, 'k');
            if (differ < n)
                b[differ] = 'K';
            std::vector<char> x(a.begin(), a.end()), y(b.begin(), b.end());
            EXPECT_EQ(bool(bytes::same(x.data(), y.data(), n)), differ == n) << n << " " << differ;
        }
}

// A page of 'x' with no page after it: a string placed at its end shows
// any read that would cross into the next.
class GuardedPage {
public:
    GuardedPage() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE)))
    {
        void *p = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && mprotect(static_cast<char *>(p) + size_, size_, PROT_NONE) == 0)
            base_ = static_cast<char *>(p);
    }
    ~GuardedPage()
    {
        if (base_ != nullptr)
            munmap(base_, 2 * size_);
    }
    GuardedPage(const GuardedPage &) = delete;
    GuardedPage &operator=(const GuardedPage &) = delete;

    // TEXT and its NUL, ending AT_END bytes before the end of the page.
    const char *place(const std::string &text, size_t at_end = 0)
    {
        std::memset(base_, 'x', size_);
        char *s = base_ + size_ - at_end - text.size() - 1;
        std::memcpy(s, text.c_str(), text.size() + 1);
        return s;
    }
    bool ok() const { return base_ != nullptr; }

private:
    size_t size_;
    char *base_ = nullptr;
};

TEST(Bytes, MeasuresAStringFromEveryAlignmentUpToTheEndOfItsPage)
{
    GuardedPage page;
    ASSERT_TRUE(page.ok());
    for (size_t len = 0; len <= 130; len++)
        for (size_t at_end = 0; at_end < 48; at_end++) {
            const char *s = page.place(std::string(len, 'k'), at_end);
            SCOPED_TRACE("length " + std::to_string(len) + ", " + std::to_string(at_end) + " from the end");
            EXPECT_EQ(bytes::length(s), len);
            EXPECT_EQ(bytes::short_length(s), std::min<size_t>(len, 17));
            if (len > 16) {
                // What is said to be clear of the NUL is, and ever more of it.
                const char *cleared = s;
                EXPECT_EQ(bytes::length_with(s, s + 16,
                                             [&](const char *end) {
                                                 EXPECT_GT(end, cleared);
                                                 EXPECT_LE(end, s + len);
                                                 cleared = end;
                                             }),
                          len);
            }
        }
}

}  // namespace
