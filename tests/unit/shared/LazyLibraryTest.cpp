/*
 * Tests function tables declared from X-macro name lists and resolved through lazyLibrary. A table
 * is resolved once per type from a list of shared library names, and each function is taken from
 * whichever listed library has it. A table counts as loaded only when every library opens and
 * every name resolves; otherwise every pointer stays null.
 */
#include "Shared/LazyLibrary.h"

#include <cstring>
#include <gtest/gtest.h>
#include <libudev.h>
#include <unistd.h>

// Declared for its type only: no library has it.
extern "C" int quorvel_absent_function(void);

namespace quorvel {
namespace {

// Each name in the list becomes a function pointer member of the table type that
// QUORVEL_LAZY_TABLE declares.
#define LIBC_FUNCTIONS(X) X(getpid) X(strlen)
QUORVEL_LAZY_TABLE(Libc, LIBC_FUNCTIONS);

#define TWO_LIBRARY_FUNCTIONS(X) X(getpid) X(udev_new) X(udev_unref)
QUORVEL_LAZY_TABLE(TwoLibraries, TWO_LIBRARY_FUNCTIONS);

#define MISSING_FUNCTION_FUNCTIONS(X) X(getpid) X(quorvel_absent_function)
QUORVEL_LAZY_TABLE(MissingFunction, MISSING_FUNCTION_FUNCTIONS);

#define MISSING_LIBRARY_FUNCTIONS(X) X(getpid)
QUORVEL_LAZY_TABLE(MissingLibrary, MISSING_LIBRARY_FUNCTIONS);

TEST(LazyLibrary, LoadsEachFunctionOnceAndCallsIt) {
    const Libc& libc = lazyLibrary<Libc>({"libc.so.6"});
    ASSERT_TRUE(libc.loaded);
    EXPECT_EQ(libc.getpid(), ::getpid());
    EXPECT_EQ(libc.strlen("quorvel"), 7u);
    // A second call returns the same object, so the table is resolved once per type and then
    // reused.
    EXPECT_EQ(&lazyLibrary<Libc>({"libc.so.6"}), &libc);
}

TEST(LazyLibrary, FindsEachFunctionInWhicheverLibraryHasIt) {
    // getpid resolves from libc and the udev functions from libudev, so each name is searched
    // across all listed libraries.
    const TwoLibraries& table = lazyLibrary<TwoLibraries>({"libc.so.6", "libudev.so.1"});
    ASSERT_TRUE(table.loaded);
    udev* context = table.udev_new();
    ASSERT_NE(context, nullptr);
    table.udev_unref(context);
}

// All or nothing: a table that lacks a function or a library has none, so no caller can reach
// a half-loaded one.
TEST(LazyLibrary, IsEmptyWithoutEveryFunctionOrLibrary) {
    // getpid exists in libc, yet it stays null because another name in the table failed.
    const MissingFunction& missingFunction = lazyLibrary<MissingFunction>({"libc.so.6"});
    EXPECT_FALSE(missingFunction.loaded);
    EXPECT_EQ(missingFunction.getpid, nullptr);
    EXPECT_EQ(missingFunction.quorvel_absent_function, nullptr);

    // An unopenable library empties the table even though every function it lists could be found
    // elsewhere.
    const MissingLibrary& missingLibrary =
        lazyLibrary<MissingLibrary>({"libc.so.6", "libquorvel-absent.so.1"});
    EXPECT_FALSE(missingLibrary.loaded);
    EXPECT_EQ(missingLibrary.getpid, nullptr);
}

} // namespace
} // namespace quorvel
