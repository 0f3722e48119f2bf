/*
 * Checks what the library's exceptions carry and when text conversion fails. The error cases first
 * plant a known state, in errno or in OpenSSL's error queue, then construct an exception and
 * compare what it captured. Both are per-thread state that outlives a test, so a case that depends
 * on one sets or clears it just before constructing. The remaining cases pin which base class a
 * handler can catch by and how completely a string has to match its target type.
 */
#include "qzrt/errors.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstring>

using namespace qzrt;

TEST(QzrtBadCall, MessageJoinsOperationAndSystemText) {
    errno = 0;
    bad_call from_errno("CSocket.setBlock.ioctl");
    EXPECT_STREQ(from_errno.operation(), "CSocket.setBlock.ioctl");
    EXPECT_EQ(from_errno.message(), "CSocket.setBlock.ioctl:" + system_message(0));

    errno = EIO;  // an explicit number wins over the thread's errno
    bad_call explicit_number("CAes.encrypt", EINVAL);
    EXPECT_EQ(std::string(explicit_number.what()), "CAes.encrypt:" + std::string(strerror(EINVAL)));
    EXPECT_EQ(explicit_number.error_number(), EINVAL);

    errno = ENOENT;  // 0 means "the thread's errno"
    EXPECT_EQ(bad_call("op", 0).error_number(), ENOENT);
}

TEST(QzrtOpensslError, EmptyQueueHasNoFileLineMinusOneCodeZero) {
    ERR_clear_error();
    openssl_error e;
    EXPECT_EQ(e.file, nullptr);
    EXPECT_EQ(e.line, -1);
    EXPECT_EQ(e.code, 0u);
    // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves
    // the text after the code open.
    EXPECT_EQ(std::string(e.what()).rfind("<:-1>:0:", 0), 0u) << e.what();
}

TEST(QzrtOpensslError, TakesEarliestQueuedErrorAndCopiesAllFields) {
    ERR_clear_error();
    ERR_raise(ERR_LIB_RSA, ERR_R_PASSED_INVALID_ARGUMENT);
    // Names the `ERR_raise` line directly above; a line inserted between the two breaks the
    // comparison.
    const int first_line = __LINE__ - 1;
    ERR_raise(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE);
    openssl_error e;
    ASSERT_NE(e.file, nullptr);
    EXPECT_EQ(e.line, first_line);
    EXPECT_EQ(ERR_GET_LIB(e.code), ERR_LIB_RSA);
    openssl_error copy = e;
    EXPECT_EQ(copy.file, e.file);
    EXPECT_EQ(copy.line, e.line);
    EXPECT_EQ(copy.code, e.code);
    EXPECT_STREQ(copy.what(), e.what());
    const std::string prefix = "<" + std::string(e.file) + ":" + std::to_string(first_line) +
                               ">:" + std::to_string(e.code) + ":";
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    // The second error is still queued for whoever looks next.
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_EVP);
    ERR_clear_error();
}

TEST(QzrtExceptionTree, TimeoutsAndCryptoFailuresStaySeparate) {
    EXPECT_THROW(throw eof_error("EOF"), io_error);
    bool caught_as_runtime = false;
    try {
        ERR_clear_error();
        throw openssl_error();
    } catch (const std::runtime_error&) {
        // The flag tells the two handlers apart: an openssl_error must slip past a runtime_error
        // handler and land in the broader one.
        caught_as_runtime = true;
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(caught_as_runtime);
    static_assert(!std::is_base_of_v<io_error, timeout_error>);
    static_assert(std::is_base_of_v<std::runtime_error, bad_convert>);
}

TEST(QzrtConvert, TextToNumberThroughAStream) {
    EXPECT_EQ(convert<int>(std::string("12")), 12);
    EXPECT_EQ(convert<int>(std::string(" -7")), -7);
    EXPECT_EQ(convert<unsigned short>(std::string("13100")), 13100);
    EXPECT_EQ(convert<std::string>(17), "17");

    struct bad {
        std::string text;
        std::string what;
    };
    // Leftover characters count as failure, so "12abc" does not become 12, and 99999999999 exceeds
    // a 32-bit int's 2147483647.
    for (const bad& c : {bad{"x", "string-->int"}, bad{"", "string-->int"},
                         bad{"12abc", "string-->int"}, bad{"99999999999", "string-->int"}}) {
        try {
            convert<int>(c.text);
            ADD_FAILURE() << "converted '" << c.text << "'";
        } catch (const bad_convert& e) {
            EXPECT_EQ(std::string(e.what()), c.what) << c.text;
        }
    }
    try {
        // Plain stream extraction would wrap "-1" to 65535 without failing, so this refusal needs
        // its own check.
        convert<unsigned short>(std::string("-1"));
        ADD_FAILURE() << "a negative port converted";
    } catch (const bad_convert& e) {
        EXPECT_STREQ(e.what(), "string-->unsigned short");
    }
    EXPECT_THROW(convert<unsigned short>(std::string("70000")), bad_convert);
}
