/*
 * Tests user records and their cluster links, partly against real stores and partly in memory.
 * Each UserTest case runs once per dialect on a migrated store: it stores users through Stored,
 * then reads or changes them in further transactions, and two cases drop the link table to see
 * failures reported. The UserRecord tests at the end need no store and cover names, passwords
 * derived from an outside identity, bcrypt and JSON. Many calls under test return an error object
 * that is true on failure, so EXPECT_FALSE around them means success.
 */
#include "models/user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "models/bcrypt.h"
#include "models/json.h"
#include "models/store_test_util.h"

namespace models {
namespace {

using Table = std::map<std::string, std::vector<std::string>>;

// Messages per key, each key's list sorted (order within a key is not fixed).
Table Sorted(const validate::Errors& e) {
  Table t = e.Table();
  for (auto& [k, v] : t) std::sort(v.begin(), v.end());
  return t;
}

class UserTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself before it migrates a store that may not be there.
    if (IsSkipped() || HasFailure()) return;
    Migrate();
  }

  // Stores a user through CreateUser and returns the record as that call left it, with its ID. The
  // password is the same for all, "secret-1", whose 8 characters just meet the minimum. The nonce
  // goes in unchecked, so tests can also store one of a form the console would not issue.
  User Stored(const std::string& email, const std::string& nonce = "") {
    User u;
    u.FirstName = "Ann";
    u.LastName = "Lee";
    u.Email = email;
    u.Password = u.PasswordConfirmation = "secret-1";
    u.InviteNonce = nonce;
    InTx([&](Tx& tx) {
      auto [verrs, err] = CreateUser(tx, u);
      // ASSERT leaves only this lambda, so after a failure Stored still returns its record and the
      // test goes on with it.
      ASSERT_FALSE(err) << err.Text();
      ASSERT_FALSE(verrs.HasAny()) << verrs.String();
    });
    return u;
  }
};

TEST_P(UserTest, ValidateNewGivesFieldKeyedMessages) {
  struct Case {
    std::string name;
    std::string first, last, email, password, confirmation;
    Table want;
  };
  const std::string blank = " ";
  // The cases sit on both sides of each limit: names of 256 and 255 characters, passwords of 7 and
  // 8 characters and of 72 and 73 bytes. An empty password gets only the "blank" message, not the
  // one on length as well, whereas an empty e-mail gets two.
  std::vector<Case> cases = {
      {"valid, e-mail lower-cased", "Ann", "Lee", "Ann.Lee@Example.COM", "password", "password", {}},
      {"one blank is present", blank, blank, "a@b.co", "password", "password", {}},
      {"everything empty",
       "",
       "",
       "",
       "",
       "",
       {{"first_name", {"First Name can not be blank."}},
        {"last_name", {"Last Name can not be blank."}},
        {"email", {"Email can not be blank.", "Email does not match the expected format."}},
        {"password", {"Password can not be blank."}},
        {"password_confirmation", {"Password Confirmation can not be blank."}}}},
      {"confirmation differs in one character",
       "A",
       "B",
       "a@b.co",
       "secret-1",
       "secret-2",
       {{"password", {"Password does not match confirmation."}}}},
      {"bad e-mail", "A", "B", "not an email", "password", "password", {{"email", {"Email does not match the expected format."}}}},
      {"e-mail with SQL in it",
       "A",
       "B",
       "x' OR '1'='1",
       "password",
       "password",
       {{"email", {"Email does not match the expected format."}}}},
      {"overlong names",
       std::string(256, 'a'),
       std::string(255, 'b'),
       "a@b.co",
       "password",
       "password",
       {{"first_name", {"First Name must be at most 255 characters long."}}}},
      // Every path that sets a password goes through this rule.
      {"password of one character", "A", "B", "a@b.co", "a", "a",
       {{"password", {"Password must be at least 8 characters long."}}}},
      {"seven characters", "A", "B", "a@b.co", "1234567", "1234567",
       {{"password", {"Password must be at least 8 characters long."}}}},
      {"eight characters of two bytes each", "A", "B", "a@b.co", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", {}},
      {"72 bytes", "A", "B", "a@b.co", std::string(72, 'p'), std::string(72, 'p'), {}},
      {"73 bytes", "A", "B", "a@b.co", std::string(73, 'p'), std::string(73, 'p'),
       {{"password", {"Password must be at most 72 bytes long (the password hash reads no more)."}}}},
  };
  InTx([&](Tx& tx) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      User u;
      u.FirstName = c.first;
      u.LastName = c.last;
      u.Email = c.email;
      u.Password = c.password;
      u.PasswordConfirmation = c.confirmation;
      EXPECT_EQ(Sorted(u.ValidateNew(tx)), c.want);
      // Only the first case has a name that starts with "valid". It shows that ValidateNew writes
      // the lower-cased address back into the record; another case named this way would be held to
      // the same address.
      if (c.name.starts_with("valid")) {
        EXPECT_EQ(u.Email, "ann.lee@example.com");
      }
    }
  });
}

// The same address is tried from three sides: by a new record with ID 0 and in capitals, by its
// owner, and by another stored user. Only the owner may keep it, so the check has to leave out the
// row with the record's own ID and no other.
TEST_P(UserTest, EmailUniquenessIgnoresCaseAndTheUserItself) {
  User a = Stored("ann@example.com");
  User b = Stored("bob@example.com");
  InTx([&](Tx& tx) {
    User dup;
    dup.FirstName = "X";
    dup.LastName = "Y";
    dup.Email = "ANN@example.com";
    // The new record has no password either, yet the address is the only complaint: ValidateUpdate
    // does not ask for one.
    EXPECT_EQ(Sorted(dup.ValidateUpdate(tx)), (Table{{"email", {"Email has already been taken."}}}));
    EXPECT_FALSE(a.ValidateUpdate(tx).HasAny());
    b.Email = "ann@example.com";
    EXPECT_EQ(b.ValidateUpdate(tx).Get("email"), std::vector<std::string>{"Email has already been taken."});
  });
}

TEST_P(UserTest, CreateHashesAndPasswordMatchesOnlyTheSamePassword) {
  User u = Stored("c@example.com");
  EXPECT_GT(u.ID, 0);
  // The prefix names bcrypt variant 2a with cost 10; a change of either shows here.
  EXPECT_TRUE(u.Hash.starts_with("$2a$10$")) << u.Hash;
  InTx([&](Tx& tx) {
    auto back = First<User>(tx, "id = ?", {u.ID});
    ASSERT_TRUE(back.has_value());
    // The hash comes from the store and the clear password is set by hand, as at a sign-in.
    back->Password = "secret-1";
    // PasswordMatches returns an error, so false means that the password is right.
    EXPECT_FALSE(back->PasswordMatches());
    back->Password = "secret-2";
    EXPECT_EQ(back->PasswordMatches(), kErrPasswordMismatch);
    // Validation failures store nothing.
    User bad;
    bad.Email = "d@example.com";
    auto [verrs, err] = CreateUser(tx, bad);
    EXPECT_FALSE(err);
    EXPECT_TRUE(verrs.HasAny());
    EXPECT_EQ(bad.ID, 0);
    // Only the user from Stored is counted; the refused record left no row and kept its ID of 0.
    EXPECT_EQ(*Count(tx, "users"), 1);
  });
}

TEST_P(UserTest, ResetPasswordClearsTheNonceInTheStore) {
  // 64 times "a" has the form of an issued nonce, lower-case hexadecimal digits, without which
  // UserByInviteNonce would not find the user.
  User u = Stored("r@example.com", std::string(64, 'a'));
  InTx([&](Tx& tx) {
    auto found = UserByInviteNonce(std::string(64, 'a'), tx);
    ASSERT_TRUE(found.has_value());
    found->Password = "new-pass";
    found->PasswordConfirmation = "new-pasX";
    // The confirmation differs in its last character only. The refusal leaves the record fit for
    // another try: the same one succeeds below once its confirmation is right.
    auto [v1, e1] = ResetUserPassword(tx, *found);
    EXPECT_EQ(v1.Get("password"), std::vector<std::string>{"Password does not match confirmation."});
    found->PasswordConfirmation = "new-pass";
    auto [v2, e2] = ResetUserPassword(tx, *found);
    ASSERT_FALSE(e2) << e2.Text();
    EXPECT_FALSE(v2.HasAny());
    // Read again from the store, since the record in hand would not show whether the cleared nonce
    // and the new hash reached the row.
    auto back = First<User>(tx, "id = ?", {u.ID});
    EXPECT_EQ(back->InviteNonce, "");
    back->Password = "new-pass";
    EXPECT_FALSE(back->PasswordMatches());
  });
}

// Only a nonce of the form the console issues is looked up, and it must be
// the stored one byte for byte on every store: neither the empty nonce of a
// user without a link, nor text that a store's client would cut at a NUL
// byte or that a collation would take for another (blanks, capitals).
TEST_P(UserTest, OnlyAnIssuedNonceMatchesAndExactly) {
  // 16 digits four times make the 64 of an issued nonce. The letters among them matter: without
  // any, the upper-case copy below would be the same text.
  const std::string nonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  Stored("n1@example.com");  // holds the empty nonce
  Stored("n2@example.com", nonce);
  Stored("n3@example.com", "abc");  // not of the issued form: never matches
  std::string upper = nonce;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  InTx([&](Tx& tx) {
    // Besides the empty and foreign texts, the list holds near misses of the stored nonce: 63 and
    // 65 characters, a blank or a NUL byte added, and 64 bytes of which the first is NUL. "abc" is
    // stored for a user and is still not found. The explicit length 4 keeps the text after the NUL
    // byte, at which the literal would otherwise end.
    for (const std::string& bad :
         {std::string(), std::string(1, '\0'), std::string("\0abc", 4), std::string(" "), std::string("abc"),
          std::string("' OR ''='"), upper, nonce + " ", " " + nonce, nonce + std::string(1, '\0'),
          nonce.substr(0, 63), nonce + "0", std::string(1, '\0') + nonce.substr(1)}) {
      auto none = UserByInviteNonce(bad, tx);
      ASSERT_FALSE(none.has_value()) << "\"" << bad << "\" found " << none->Email;
      // The error has to be "no row" exactly; a failed query would also give no user, and would
      // hide that the nonce was compared wrongly.
      EXPECT_EQ(none.error(), kErrNoRows);
    }
    auto found = UserByInviteNonce(nonce, tx);
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_EQ(found->Email, "n2@example.com");
  });
  EXPECT_TRUE(IsIssuedNonce(nonce));
  EXPECT_FALSE(IsIssuedNonce(upper));
}

// Sign-in compares e-mail addresses exactly on every store (MySQL's default
// collation ignores case and trailing blanks).
TEST_P(UserTest, UserByEmailComparesExactly) {
  User ada = Stored("ada@example.com");
  InTx([&](Tx& tx) {
    // The address has 15 characters, so a length of 17 takes in the NUL byte and the "x" behind
    // it. A store client that stopped at the NUL byte would compare the plain address and find the
    // user.
    for (const std::string& other : {std::string("ADA@example.com"), std::string("ada@example.com "),
                                     std::string("ADA@example.com "), std::string("ada@example.com\0x", 17),
                                     std::string("ada@example.co"), std::string()}) {
      auto none = UserByEmail(tx, other);
      ASSERT_FALSE(none.has_value()) << "\"" << other << "\" found " << none->Email;
      EXPECT_EQ(none.error(), kErrNoRows);
    }
    auto found = UserByEmail(tx, "ada@example.com");
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_EQ(found->ID, ada.ID);
  });
}

TEST_P(UserTest, EndInvitationClearsOnlyTheNonce) {
  const std::string nonce(64, 'b');
  User u = Stored("e@example.com", nonce);
  InTx([&](Tx& tx) {
    // Both records are read from the store, before and after, so a write that also changed the
    // hash or the address would show in the comparison.
    auto before = First<User>(tx, "id = ?", {u.ID});
    ASSERT_TRUE(before.has_value());
    ASSERT_FALSE(EndInvitation(tx, *before));
    auto after = First<User>(tx, "id = ?", {u.ID});
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->InviteNonce, "");
    EXPECT_EQ(after->Hash, before->Hash);
    EXPECT_EQ(after->Email, before->Email);
    // The old link is dead as well: the nonce, still of the issued form, finds no user.
    EXPECT_EQ(UserByInviteNonce(nonce, tx).error(), kErrNoRows);
  });
}

TEST_P(UserTest, LinkUpsertUpdatesTheStoredPairAndReportsFailedLookups) {
  User u = Stored("l@example.com");
  InTx([&](Tx& tx) {
    // The cluster has to be registered first, or ValidateReferences would refuse the links to it.
    Product registered{.ClusterID = "42", .NodeID = "1", .Host = "http://127.0.0.1:1", .Name = "meta"};
    ASSERT_FALSE(Create(tx, registered));
    UserClusterLink first{.UserID = u.ID, .ClusterID = "42", .ClusterUser = "alice"};
    auto [v1, e1] = CreateOrUpdateUserClusterLink(tx, first);
    ASSERT_FALSE(e1) << e1.Text();
    EXPECT_GT(first.ID, 0);
    // Starts with ID 0 and no times, so the values compared below can only come from the stored
    // row.
    UserClusterLink again{.UserID = u.ID, .ClusterID = "42", .ClusterUser = "bob"};
    auto [v2, e2] = CreateOrUpdateUserClusterLink(tx, again);
    ASSERT_FALSE(e2) << e2.Text();
    // The given link holds the stored row, which keeps its ID and creation.
    EXPECT_EQ(again.ID, first.ID);
    EXPECT_EQ(again.CreatedAt, first.CreatedAt);
    EXPECT_EQ(again.ClusterUser, "bob");
    auto all = All<UserClusterLink>(tx, "user_id = ?", {u.ID});
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].ClusterUser, "bob");
    EXPECT_EQ((*all)[0].ID, first.ID);

    // Only the "blank" messages are expected: a link that fails Validate is returned before its
    // references are looked up.
    UserClusterLink invalid{.UserID = 0, .ClusterID = "", .ClusterUser = ""};
    auto [v3, e3] = CreateOrUpdateUserClusterLink(tx, invalid);
    EXPECT_FALSE(e3);
    EXPECT_EQ(Sorted(v3), (Table{{"cluster_id", {"ClusterID can not be blank."}},
                                 {"cluster_user", {"Cluster User can not be blank."}},
                                 {"user_id", {"UserID can not be blank."}}}));

    // A link names an existing console user and a registered cluster by
    // its ID as the store keeps it; anything else stores nothing.
    const std::string none = "ClusterID names no registered cluster by its ID as the console lists it.";
    // The ID 1000 above the only user's belongs to nobody, and -1 gets as far as the look-up
    // because Validate refuses just 0. "042", "+42" and "42 " are other spellings of the
    // registered 42 and are refused like the unregistered 43. The last entry is wrong in both
    // references and gets both messages from one call.
    struct {
      std::int64_t user;
      std::string cluster;
      Table want;
    } refused[] = {
        {u.ID + 1000, "42", {{"user_id", {"UserID names no console user."}}}},
        {-1, "42", {{"user_id", {"UserID names no console user."}}}},
        {u.ID, "43", {{"cluster_id", {none}}}},
        {u.ID, "042", {{"cluster_id", {none}}}},
        {u.ID, "+42", {{"cluster_id", {none}}}},
        {u.ID, "42 ", {{"cluster_id", {none}}}},
        {u.ID + 1000, "x", {{"cluster_id", {none}}, {"user_id", {"UserID names no console user."}}}},
    };
    for (const auto& r : refused) {
      UserClusterLink l{.UserID = r.user, .ClusterID = r.cluster, .ClusterUser = "eve"};
      auto [verrs, err] = CreateOrUpdateUserClusterLink(tx, l);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(Sorted(verrs), r.want) << r.user << " " << r.cluster;
    }
    auto kept = All<UserClusterLink>(tx);
    ASSERT_EQ(kept->size(), 1u);
    // Still "bob" and not "eve": no refused link was added or overwrote the stored one.
    EXPECT_EQ((*kept)[0].ClusterUser, "bob");
  });
  // A look-up that fails for another reason than "no row" is returned.
  auto tx = db().Begin();
  ASSERT_TRUE(tx.has_value());
  // The user and cluster 42 are still there, so the references pass and the write of the link
  // fails. MySQL commits at a DROP TABLE, so the rollback does not bring the table back there;
  // nothing after this may need it.
  ASSERT_FALSE((*tx)->Exec("DROP TABLE user_cluster_links"));
  UserClusterLink l{.UserID = u.ID, .ClusterID = "42", .ClusterUser = "c"};
  auto [v, err] = CreateOrUpdateUserClusterLink(**tx, l);
  EXPECT_TRUE(err);
  EXPECT_NE(err, kErrNoRows);
  (void)(*tx)->Rollback();
}

// Whether a transaction on this test's PostgreSQL store waits for a lock now.
bool WaitsForALock(Connection& db) {
  std::string n = "0";
  base::Error err = db.Transaction([&](Tx& tx) -> base::Error {
    auto rows = tx.Query(
        "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()", {},
        1);
    if (!rows) return rows.error();
    // The count arrives as text, and a null value leaves the "0" from above.
    if (!rows->empty() && rows->front()[0]) n = *rows->front()[0];
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  // A failed query counts as waiting, so that the loop polling this function ends instead of
  // running on forever.
  return err || n != "0";
}

// Transactions that write the link of one user and cluster at the same time
// all succeed, one after the other: one held up by another's uncommitted
// new link changes that link once it is committed, and a crowd writing the
// links of two users, in either order, meets neither a duplicate nor a
// deadlock. Each write leaves the link as stored in the given record.
TEST_P(UserTest, ConcurrentWritesOfOneLinkAllSucceed) {
  User u = Stored("c1@example.com");
  User v = Stored("c2@example.com");
  // Done in a transaction of its own before the others begin, so that each of them finds the
  // cluster registered.
  InTx([&](Tx& tx) {
    Product p{.ClusterID = "42", .NodeID = "1", .Host = "http://127.0.0.1:1", .Name = "meta"};
    ASSERT_FALSE(Create(tx, p));
  });

  // Begun by hand rather than through Transaction, so that it stays open with its uncommitted link
  // while the other thread runs.
  auto first = db().Begin();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  UserClusterLink held{.UserID = u.ID, .ClusterID = "42", .ClusterUser = "first"};
  auto [hv, he] = CreateOrUpdateUserClusterLink(**first, held);
  ASSERT_FALSE(he) << he.Text();
  ASSERT_GT(held.ID, 0);
  // Atomic because the main thread polls it while the other runs. The second link and its error
  // need no such care: they are read only after the join.
  std::atomic<bool> done{false};
  UserClusterLink second{.UserID = u.ID, .ClusterID = "42", .ClusterUser = "second"};
  base::Error second_err;
  std::thread t([&] {
    second_err = db().Transaction([&](Tx& tx) {
      auto [verrs, err] = CreateOrUpdateUserClusterLink(tx, second);
      // Refusals are turned into an error too, so that a link that was not written cannot pass for
      // a success.
      return err ? err : verrs.HasAny() ? base::Error::New(verrs.String()) : base::Error();
    });
    // Set after a failure as well, or the polling loop could wait for a thread that has already
    // ended.
    done = true;
  });
  // On PostgreSQL the first commits once the second waits for its row (on
  // sqlite3 the second waits for the store, which the first holds; on
  // MySQL it may not have reached the row yet).
  if (GetParam() == Dialect::kPostgres) {
    while (!done && !WaitsForALock(db())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The loop ends either when a wait is seen or when the second write is done; the latter means
    // that it got past the uncommitted row.
    EXPECT_FALSE(done) << "the second write did not wait for the first";
  }
  // Has to come before the join: the second write waits for this transaction, so joining first
  // would block both for good.
  EXPECT_FALSE((*first)->Commit());
  t.join();
  EXPECT_FALSE(second_err) << second_err.Text();
  // The same ID and creation time show that the second write changed the first one's row instead
  // of putting a new one in its place.
  EXPECT_EQ(second.ID, held.ID);
  EXPECT_EQ(second.CreatedAt, held.CreatedAt);
  EXPECT_EQ(second.ClusterUser, "second");

  constexpr int kWriters = 8;
  // Holds each writer until all eight have arrived, so that their transactions overlap as much as
  // possible.
  std::latch start(kWriters);
  // Both vectors get their full size before the threads start. Each thread touches only its own
  // element, so no lock is needed.
  std::vector<base::Error> errs(kWriters);
  std::vector<UserClusterLinks> written(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; i++) {
    written[i] = {{.UserID = u.ID, .ClusterID = "42", .ClusterUser = "w" + std::to_string(i)},
                  {.UserID = v.ID, .ClusterID = "42", .ClusterUser = "w" + std::to_string(i)}};
    // Odd writers list the two links the other way round. Without the sorting in
    // CreateOrUpdateUserClusterLinks, one writer could hold the first row and wait for the second
    // while another did the reverse.
    if (i % 2 == 1) std::swap(written[i][0], written[i][1]);
    // The index is captured by value, since the loop moves on while the thread runs; the rest is
    // by reference and outlives the threads because they are joined below.
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      errs[i] = db().Transaction([&](Tx& tx) {
        auto [verrs, err] = CreateOrUpdateUserClusterLinks(tx, written[i]);
        return err ? err : verrs.HasAny() ? base::Error::New(verrs.String()) : base::Error();
      });
    });
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < kWriters; i++) {
    EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Text();
    // In the list's order, each as stored.
    EXPECT_EQ(written[i][i % 2].UserID, u.ID);
    // The user's link stands at index i % 2: writer 4 has it at 0, writer 5 at 1 after the swap.
    // It is the row from the first part of the test, so its ID is known.
    EXPECT_EQ(written[i][i % 2].ID, held.ID);
    EXPECT_EQ(written[i][i % 2].CreatedAt, held.CreatedAt);
    // The other user's link is new, inserted by whichever writer came first, so its ID can only be
    // checked for being set.
    EXPECT_GT(written[i][1 - i % 2].ID, 0);
  }
  InTx([&](Tx& tx) {
    auto all = All<UserClusterLink>(tx);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    ASSERT_EQ(all->size(), 2u);
    // All writers take the two rows in the same order, so the last to get the first row is also
    // the last to write the second. Different names would mean that two transactions had mixed.
    EXPECT_EQ((*all)[0].ClusterUser, (*all)[1].ClusterUser) << "both links of the last writer";
  });
}

TEST_P(UserTest, DecorateUsersFillsLinksAndNamesAndStopsAtTheFirstFailure) {
  User a = Stored("a@example.com");
  User b = Stored("b@example.com");
  InTx([&](Tx& tx) {
    // Create stores the link without the checks on references, so cluster "1" needs no products
    // row.
    UserClusterLink l{.UserID = a.ID, .ClusterID = "1", .ClusterUser = "x"};
    ASSERT_FALSE(Create(tx, l));
    Users users = {a, b};
    ASSERT_FALSE(DecorateUsers(tx, users));
    EXPECT_EQ(users[0].ClusterLinks.size(), 1u);
    EXPECT_EQ(users[0].Name, "Ann Lee");
    EXPECT_TRUE(users[1].ClusterLinks.empty());
  });
  auto tx = db().Begin();
  ASSERT_FALSE((*tx)->Exec("DROP TABLE user_cluster_links"));
  // Fresh copies, whose names are still empty, so a name filled in before the failing look-up
  // would show.
  Users users = {a, b};
  EXPECT_TRUE(DecorateUsers(**tx, users));
  EXPECT_EQ(users[0].Name, "") << "the failed user is left as it was";
  (void)(*tx)->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Dialects, UserTest, KQ_ALL_DIALECTS, testing::DialectParamName);

TEST(UserRecord, FullNameAndFillFromGoth) {
  User u;
  u.FirstName = "Ann";
  // The blank between the names stays even when the last name is empty.
  EXPECT_EQ(u.FullName(), "Ann ");

  // The secret is shared by the whole process, so the test sets it before the first FillFromGoth
  // and empties it again further down.
  SetOAuthPasswordSecret("server-secret");
  struct Case {
    std::string name;
    std::string first, last;
  };
  // A name of one word leaves the last name as it was; of three words the third is dropped.
  for (const Case& c : std::vector<Case>{{"alpha", "alpha", "kept"}, {"alpha beta gamma", "alpha", "beta"}}) {
    User g;
    g.LastName = "kept";
    ASSERT_FALSE(g.FillFromGoth({"E@x.co", c.name, "KestroCloud", "User-17"}));
    EXPECT_EQ(g.Email, "E@x.co");
    EXPECT_EQ(g.FirstName, c.first);
    EXPECT_EQ(g.LastName, c.last);
    // Filling in the confirmation too lets the record pass the same password rules as a typed one;
    // 64 characters also stay within bcrypt's 72 bytes.
    EXPECT_EQ(g.Password, g.PasswordConfirmation);
    EXPECT_EQ(g.Password.size(), 64u);
    EXPECT_EQ(g.Password.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_NE(g.Password, "kestrocloud-user-17") << "the old guessable form";
  }
  // Same identity, same password; the secret and the identity both count;
  // letter case of the identity does not.
  User a, b, c, d;
  ASSERT_FALSE(a.FillFromGoth({"", "n", "cloud", "7"}));
  ASSERT_FALSE(b.FillFromGoth({"", "n", "CLOUD", "7"}));
  ASSERT_FALSE(c.FillFromGoth({"", "n", "cloud", "8"}));
  SetOAuthPasswordSecret("other-secret");
  // The same identity as the first record but under the other secret, so a difference between the
  // two can only come from the secret.
  ASSERT_FALSE(d.FillFromGoth({"", "n", "cloud", "7"}));
  EXPECT_EQ(a.Password, b.Password);
  EXPECT_NE(a.Password, c.Password);
  EXPECT_NE(a.Password, d.Password);
  SetOAuthPasswordSecret("");
  // Without a secret FillFromGoth has to fail, but this can only be checked where the environment
  // does not supply SESSION_SECRET.
  if (std::getenv("SESSION_SECRET") == nullptr) {
    User e;
    EXPECT_TRUE(e.FillFromGoth({"", "n", "cloud", "7"}));
  }
}

TEST(UserRecord, BcryptHashesAndComparesSafely) {
  auto h = BcryptHash("pw");
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->starts_with("$2a$10$"));
  // 7 characters of prefix, 22 of salt and 31 of hash.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_NE(*h, *BcryptHash("pw")) << "fresh salt each time";
  EXPECT_FALSE(BcryptCompare(*h, "pw"));
  EXPECT_EQ(BcryptCompare(*h, "pW"), kErrPasswordMismatch);
  // A stored value that is no bcrypt hash gives an error of its own, apart from a wrong password.
  // The next line shows that text equal to the password does not count as a match either.
  EXPECT_EQ(BcryptCompare("", "pw"), kErrNotBcryptHash);
  EXPECT_EQ(BcryptCompare("plain-text-password", "plain-text-password"), kErrNotBcryptHash);
  // A NUL byte is refused when hashing; a hash that ended there would cover "a" alone.
  EXPECT_FALSE(BcryptHash(std::string("a\0b", 3)).has_value());
  User u;
  u.Password = "x";
  u.Hash = "keep";
  EXPECT_TRUE(u.PasswordMatches());
  // bcrypt reads 72 bytes: a longer password whose first 72 bytes match, or
  // one cut at a NUL byte, must not pass for the stored one.
  const std::string longest(kMaxPasswordBytes, 'p');
  u.Hash = *BcryptHash(longest);
  u.Password = longest;
  EXPECT_FALSE(u.PasswordMatches());
  // One byte over the limit, with the hashed password as its beginning: bcrypt alone would see no
  // difference.
  u.Password = longest + "q";
  EXPECT_EQ(u.PasswordMatches(), kErrPasswordMismatch);
  u.Hash = *BcryptHash("pw");
  u.Password = std::string("pw\0x", 4);
  EXPECT_EQ(u.PasswordMatches(), kErrPasswordMismatch);
}

TEST(UserRecord, JSONLeavesOutSecretsUnlessAsked) {
  User u;
  u.ID = 3;
  u.FirstName = "A";
  // The secret values are words that the rest of the record does not contain, so finding one in
  // the text below means a leak. The search covers key names too: a key called "hash" would fail
  // it.
  u.Password = "clear";
  u.PasswordConfirmation = "clear";
  u.OldPassword = "old";
  u.Hash = "$2a$10$hash";
  u.InviteNonce = "nonce";
  u.ClusterLinks = {UserClusterLink{.ID = 1, .UserID = 3, .ClusterID = "9", .ClusterUser = "c"}};
  // The ordered kind of JSON object keeps its keys in the order they were added, which lets the
  // list below check their order as well.
  nlohmann::ordered_json j = u;
  std::string text = j.dump();
  for (const char* secret : {"clear", "old", "hash", "nonce", "invite_nonce"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  // "password" and "confirmation" as the record has them, empty.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "first_name", "last_name", "email", "password", "confirmation",
                                            "admin", "created_at", "updated_at", "cluster_links", "name"}));
  EXPECT_EQ(j["password"], "");
  EXPECT_EQ(j["confirmation"], "");
  // A time that was never set is written as the start of the Unix epoch.
  EXPECT_EQ(j["created_at"], "1970-01-01T00:00:00Z");
  nlohmann::ordered_json full;
  UserJSONWithSecrets(full, u);
  EXPECT_EQ(full["password"], "clear");
  EXPECT_EQ(full["confirmation"], "clear");
  // Even the writer that includes the password leaves out the nonce.
  EXPECT_FALSE(full.contains("invite_nonce"));

  // Reading a body: the nonce is not taken from outside.
  User bound = nlohmann::json::parse(
                   R"({"first_name":"F","email":"e@x","password":"p","confirmation":"p","invite_nonce":"mine",)"
                   R"("cluster_links":[{"cluster_id":"5","cluster_user":"u"}]})")
                   .get<User>();
  EXPECT_EQ(bound.FirstName, "F");
  EXPECT_EQ(bound.Password, "p");
  // The body did carry a nonce; the key is ignored without an error and the field keeps its empty
  // default.
  EXPECT_EQ(bound.InviteNonce, "");
  ASSERT_EQ(bound.ClusterLinks.size(), 1u);
  EXPECT_EQ(bound.ClusterLinks[0].ClusterUser, "u");
}

}  // namespace
}  // namespace models
