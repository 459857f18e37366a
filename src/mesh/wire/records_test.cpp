/*
 * Checks the records from their signed bytes to their cost limits. Envelopes and receipts are
 * signed with fixed seeds, then altered, reordered or paired with the wrong key to see which ones
 * still verify. Tables of small JSON texts mark what the readers accept or refuse, and a further
 * table works through cost arithmetic up to the point where 128 bits overflow. The provider tests
 * cover whole-list refusal and the fallback request limit.
 */
#include "mesh/wire/records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "shared/signatures.hpp"

namespace velk::mesh {
namespace {

using json::Json;

// Filling every byte with one value gives the same key pair on each run; a different fill stands
// for a different signer.
shared::Seed seed(std::uint8_t fill) {
  shared::Seed s{};
  s.fill(fill);
  return s;
}

Reservation sample_reservation() {
  // The values are matched to fields by position, so reordering Reservation changes what they mean
  // here: 3 and 15 are the prices, 1000 the budget, 900 the expiry.
  return Reservation{"r1", std::string(64, 'b'), std::string(64, 'a'), "m", 3, 15, 1000, 900};
}

Signed signed_by(const shared::Seed& key, Reservation body) {
  Signed s;
  s.body = std::move(body);
  s.key = shared::public_key_hex(key);
  // The bytes come from s.body because body has been moved from by now.
  s.sig = shared::sign_hex(key, reservation_signing_bytes(s.body));
  return s;
}

TEST(Reservation, SignedBytesAreCompactInDeclaredOrder) {
  EXPECT_EQ(reservation_signing_bytes(sample_reservation()),
            "{\"id\":\"r1\",\"buyer\":\"" + std::string(64, 'b') + "\",\"host\":\"" + std::string(64, 'a') +
                "\",\"model\":\"m\",\"price_in\":3,\"price_out\":15,\"tokens\":1000,\"expires\":900}");
  Reservation odd = sample_reservation();
  odd.model = "a\"b\\c\td\xC3\xA9/\x01";
  EXPECT_NE(reservation_signing_bytes(odd).find("\"model\":\"a\\\"b\\\\c\\td\xC3\xA9/\\u0001\""), std::string::npos);
}

TEST(Reservation, EnvelopeVerifiesOverBytesWrittenAnew) {
  const auto cloud = seed(7);
  Reservation body = sample_reservation();
  body.model = "q\"uote\\ tab\t \xC3\xA9";
  const Signed good = signed_by(cloud, body);
  const std::string key = good.key;

  // Read back from text with another member order and spacing: the same signature holds.
  const std::string text = "{ \"sig\": \"" + good.sig + "\", \"key\": \"" + good.key +
                           "\", \"body\": {\"expires\": 900, \"tokens\": 1000, \"price_out\": 15, \"price_in\": 3,"
                           " \"model\": \"q\\\"uote\\\\ tab\\t \\u00e9\", \"host\": \"" + body.host +
                           "\", \"buyer\": \"" + body.buyer + "\", \"id\": \"r1\", \"note\": 1}}";
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << parsed.error();
  auto read = signed_reservation_from_value(*parsed);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, good);

  // Upper-case hex stands for the same key bytes, but keys are compared as text, so this envelope
  // is refused.
  std::string upper_key = key;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Signed tampered = good;
  // One unit more in the budget, with key and signature left as they were, is enough to break the
  // signature.
  tampered.body.tokens = 1001;
  Signed other_signer = signed_by(seed(8), body);
  Signed upper = good;
  upper.key = upper_key;

  struct Case {
    const char* name;
    Signed envelope;
    std::string expected_key;
    bool valid;
  };
  // The other signer's envelope appears twice and is sound in itself; only the expected key
  // decides whether it passes.
  const Case cases[] = {
      {"as signed", good, key, true},
      {"empty expected key", good, "", false},
      {"tampered body", tampered, key, false},
      {"signed by someone else", other_signer, key, false},
      {"someone else's key expected", other_signer, other_signer.key, true},
      {"upper-case key text", upper, key, false},
  };
  for (const Case& c : cases) EXPECT_EQ(verify_signed(c.envelope, c.expected_key), c.valid) << c.name;
}

TEST(Reservation, ReaderRefusesWrongForms) {
  const std::string b = "\"" + std::string(64, 'b') + "\"", a = "\"" + std::string(64, 'a') + "\"";
  const std::string body = "[\"r1\"," + b + "," + a + ",\"m\",3,15,1000,900]";
  struct Case {
    std::string text;
    bool valid;
  };
  // An array must have exactly the declared number of entries. Integer fields refuse 3.0, 1e3 and
  // a quoted "3", and 9223372036854775808 is one above the signed 64-bit maximum. A price of -3 is
  // accepted because the field is signed.
  const Case cases[] = {
      {"[" + body + ",\"k\",\"s\"]", true},
      {"{\"body\":" + body + ",\"key\":\"k\",\"sig\":\"s\"}", true},
      {"[" + body + ",\"k\",\"s\",\"extra\"]", false},
      {"[" + body + ",\"k\"]", false},
      {"{\"body\":" + body + ",\"key\":\"k\"}", false},
      {"{\"body\":\"" + std::string("text") + "\",\"key\":\"k\",\"sig\":\"s\"}", false},
      {"[[\"r1\"," + b + "," + a + ",\"m\",3.0,15,1000,900],\"k\",\"s\"]", false},
      {"[[\"r1\"," + b + "," + a + ",\"m\",\"3\",15,1000,900],\"k\",\"s\"]", false},
      {"[[\"r1\"," + b + "," + a + ",\"m\",-3,15,1000,900],\"k\",\"s\"]", true},
      {"[[\"r1\"," + b + "," + a + ",\"m\",3,15,1000,9223372036854775808],\"k\",\"s\"]", false},
      {"[[\"r1\"," + b + "," + a + ",\"m\",3,15,1e3,900],\"k\",\"s\"]", false},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.text);
    // Each text has to be valid JSON, so that a refusal below comes from the record reader and not
    // from the parser.
    ASSERT_TRUE(v) << c.text;
    auto r = signed_reservation_from_value(*v);
    EXPECT_EQ(r.has_value(), c.valid) << c.text << (r ? "" : " -> " + r.error());
  }
  auto missing = signed_reservation_from_value(*json::parse("{\"body\":" + body + ",\"sig\":\"s\"}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `key`");
}

TEST(Receipt, PayloadAndReading) {
  const Receipt r{"r1", "c1", 1, 1000000, 200000, 6, 900};
  EXPECT_EQ(receipt_signing_payload(r),
            "velk-mesh-receipt|{\"reservation\":\"r1\",\"chat\":\"c1\",\"seq\":1,\"prompt\":1000000,"
            "\"answer\":200000,\"cost\":6,\"ts\":900}");
  Receipt odd = r;
  odd.chat = "a\nb\xC3\xA9";
  EXPECT_NE(receipt_signing_payload(odd).find("\"chat\":\"a\\nb\xC3\xA9\""), std::string::npos);

  // The members stand in reverse here; writing the record anew restores the declared order, so
  // both payloads agree.
  auto reversed = json::from_value<Receipt>(*json::parse(
      "{\"ts\":900,\"cost\":6,\"answer\":200000,\"prompt\":1000000,\"seq\":1,\"chat\":\"c1\",\"reservation\":\"r1\"}"));
  ASSERT_TRUE(reversed);
  EXPECT_EQ(receipt_signing_payload(*reversed), receipt_signing_payload(r));

  struct Case {
    const char* text;
    bool valid;
  };
  // The first row holds the highest values seq and prompt can take, along with a negative cost and
  // ts, which are signed. The next rows go one past a limit: 4294967296 for seq, -1 for prompt and
  // 9223372036854775808 for cost. After them come one entry too few, one too many and a fraction.
  const Case cases[] = {
      {R"(["r","c",4294967295,18446744073709551615,0,-5,-1])", true},
      {R"(["r","c",4294967296,0,0,0,0])", false},
      {R"(["r","c",1,-1,0,0,0])", false},
      {R"(["r","c",1,0,0,9223372036854775808,0])", false},
      {R"(["r","c",1,0,0,0])", false},
      {R"(["r","c",1,0,0,0,0,0])", false},
      {R"(["r","c",1.5,0,0,0,0])", false},
  };
  for (const Case& c : cases) {
    auto r2 = json::from_value<Receipt>(*json::parse(c.text), json::ArrayForm::allowed);
    EXPECT_EQ(r2.has_value(), c.valid) << c.text;
  }
}

TEST(Receipt, SignedReceiptRoundTripAndChecks) {
  const auto host = seed(1), buyer = seed(2);
  const Receipt r{"r1", "c1", 2, 10, 20, 3, 900};
  const std::string payload = receipt_signing_payload(r);
  // Both parties sign the same payload, and each signature stands right after the key it belongs
  // to.
  SignedReceipt sr{r, shared::public_key_hex(host), shared::sign_hex(host, payload), shared::public_key_hex(buyer),
                   shared::sign_hex(buyer, payload)};
  EXPECT_TRUE(verify_signed_receipt(sr));

  const std::string text = json::dump(signed_receipt_to_value(sr));
  // rfind with position 0 matches only at the start, so this checks that the receipt comes first
  // and opens with its reservation.
  EXPECT_EQ(text.rfind("{\"receipt\":{\"reservation\":\"r1\"", 0), 0u) << text;
  auto back = signed_receipt_from_value(*json::parse(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sr);

  SignedReceipt swapped = sr;
  // Both signatures remain genuine, but each now stands beside the other party's key.
  std::swap(swapped.host_sig, swapped.buyer_sig);
  SignedReceipt raised = sr;
  // The cost changes after signing, so neither signature covers the payload any more.
  raised.receipt.cost = 4;
  EXPECT_FALSE(verify_signed_receipt(swapped));
  EXPECT_FALSE(verify_signed_receipt(raised));

  auto without = json::parse(text);
  // A missing signature already fails at reading, before any verification, whereas the unknown
  // member added below is skipped.
  without->erase("buyer_sig");
  EXPECT_FALSE(signed_receipt_from_value(*without));
  auto extra = json::parse(text);
  (*extra)["note"] = "x";
  EXPECT_TRUE(signed_receipt_from_value(*extra));
}

TEST(Receipt, CostFollowsPricesInWideArithmetic) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t kU = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::int64_t price_in, price_out, tokens;
    std::uint64_t prompt, answer;
    std::int64_t cost;
  };
  // The first row is (3,000,000 + 3,000,000) / 1,000,000 = 6. With a price and a count of 2^40
  // each, the product is 2^80, too big for 64 bits, yet its quotient of about 1.2e18 fits and must
  // come out exact. The rows with kU overflow even 128 bits and land on the bound of matching
  // sign, after which the budget still applies, as the 42 shows.
  const Case cases[] = {
      {3, 15, 1000, 1000000, 200000, 6},
      {3, 15, 1000, 1000, 200, 0},                       // 6000 / 1e6 rounds toward zero
      {2000000, 0, 5, 3, 0, 5},                          // the budget caps the formula's 6
      {1000000, 2000000, 100, 10, 5, 20},
      {1000000, 2000000, 15, 10, 5, 15},
      {1, 1, 100, 999999, 0, 0},
      {-1000000, 0, 100, 7, 0, -7},                      // negative price: truncated toward zero
      {-1, 0, 100, 1500000, 0, -1},
      {std::int64_t(1) << 62, std::int64_t(1) << 62, kMax, std::uint64_t(1) << 40, std::uint64_t(1) << 40, kMax},
      {std::int64_t(1) << 40, 0, kMax, std::uint64_t(1) << 40, 0, std::int64_t((__int128(1) << 80) / 1000000)},
      {kMax, kMax, kMax, kU, kU, kMax},                  // the sum leaves 128 bits
      {kMax, kMax, 42, kU, kU, 42},
      {kMin, kMin, kMax, kU, kU, kMin},
  };
  for (const Case& c : cases) {
    // Only the prices and the budget enter the cost, so the other sample fields can stay the same
    // for each row.
    Reservation res = sample_reservation();
    res.price_in = c.price_in;
    res.price_out = c.price_out;
    res.tokens = c.tokens;
    EXPECT_EQ(receipt_cost(res, c.prompt, c.answer), c.cost)
        << c.price_in << " " << c.price_out << " " << c.prompt << " " << c.answer;
  }
}

TEST(Provider, ListReadsOrRefusesWhole) {
  const std::string ok = R"({"endpoint":"e","relay":"r","addrs":["1.2.3.4:5"],"free":1,"tps":20,"rating":3,"verified":true,"region":"x"})";
  struct Case {
    std::string text;
    bool valid;
  };
  // A good entry in front does not save a list with a bad one. The refused entries have a
  // fractional rating, a negative free, no verified, a tps one above the 32-bit maximum or a
  // number among the addrs; the last row is an object where a list is expected.
  const Case cases[] = {
      {"[" + ok + "]", true},
      {"[]", true},
      {R"([["e","r",[],1,20,3,true]])", true},
      {"[" + ok + R"(,{"endpoint":"e","relay":"r","addrs":[],"free":1,"tps":20,"rating":4.5,"verified":true}])", false},
      {"[" + ok + R"(,{"endpoint":"e","relay":"r","addrs":[],"free":-1,"tps":20,"rating":4,"verified":true}])", false},
      {R"([{"endpoint":"e","relay":"r","addrs":[],"free":1,"tps":20,"rating":4}])", false},
      {R"([{"endpoint":"e","relay":"r","addrs":[],"free":1,"tps":4294967296,"rating":4,"verified":true}])", false},
      {R"([{"endpoint":"e","relay":"r","addrs":[1],"free":1,"tps":2,"rating":4,"verified":true}])", false},
      {R"({"providers":[]})", false},
  };
  for (const Case& c : cases) {
    auto list = providers_from_value(*json::parse(c.text));
    EXPECT_EQ(list.has_value(), c.valid) << c.text;
  }
  auto one = providers_from_value(*json::parse("[" + ok + "]"));
  ASSERT_TRUE(one);
  // The expected value names no request_bytes, so equality also shows that the field was left
  // empty; the region member is skipped.
  EXPECT_EQ(one->front(), (Provider{"e", "r", {"1.2.3.4:5"}, 1, 20, 3, true}));
}

// A host announces the largest request it takes; an older host that announces none takes 3 MiB.
TEST(Provider, RequestLimitIsAnnouncedOrThreeMebibytes) {
  const std::string base = R"("endpoint":"e","relay":"r","addrs":[],"free":1,"tps":20,"rating":3,"verified":true)";
  struct Case {
    std::string extra;
    bool valid;
    std::uint64_t limit;
  };
  // A null limit reads like a missing one and gives 3 * 1,048,576 = 3,145,728. A negative or
  // quoted number refuses the entry instead of falling back to that default.
  const Case cases[] = {
      {"", true, 3'145'728},
      {R"(,"request_bytes":null)", true, 3'145'728},
      {R"(,"request_bytes":8388608)", true, 8'388'608},
      {R"(,"request_bytes":1024)", true, 1'024},
      {R"(,"request_bytes":-1)", false, 0},
      {R"(,"request_bytes":"8388608")", false, 0},
  };
  for (const Case& c : cases) {
    auto list = providers_from_value(*json::parse("[{" + base + c.extra + "}]"));
    // front() below needs a list that was read, so a mismatch has to end the test here.
    ASSERT_EQ(list.has_value(), c.valid) << c.extra;
    if (c.valid) EXPECT_EQ(request_limit(list->front()), c.limit) << c.extra;
  }
  // The array form of an older cloud, without the member, still reads.
  auto short_form = providers_from_value(*json::parse(R"([["e","r",[],1,20,3,true]])"));
  ASSERT_TRUE(short_form);
  // The short array works because request_bytes is optional and declared last; a field placed
  // after it would shift what the positions mean.
  EXPECT_EQ(request_limit(short_form->front()), kUnannouncedRequestBytes);
}

}  // namespace
}  // namespace velk::mesh
