// A listener's TLS configuration: certificates read and chosen by the
// client's name, messages for files that cannot serve, reloads, made-up
// certificates, and key files that are never served. Real handshakes with
// an OpenSSL client against the test server on 127.0.0.1.
#include "Drivers/TLSContext.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Support/TLSTestCertificates.hpp"
#include "../Support/TLSTestClient.hpp"
#include "../Support/TLSTestServer.hpp"
#include "../Support/TempTree.hpp"
#include "../Support/TestServer.hpp"
#include "Drivers/TLSTransport.hpp"
#include "Drivers/UnservedFiles.hpp"

namespace qim::drivers {
namespace {

using testing::KeyKind;
using testing::TestAuthority;
using testing::TestCertificate;
using testing::TestTLSClient;
using testing::TLSClientOptions;
using testing::TLSTestServer;

class TLSContextTest : public ::testing::Test {
 protected:
  void TearDown() override { ForgetUnservedFiles(); }

  // Writes a certificate and its key as tls/<name>.pem and tls/<name>.key;
  // the certificate entry naming them.
  Value Files(const std::string& name, const TestCertificate& certificate) {
    return Value(Dict{{"certificate", tree.Write("tls/" + name + ".pem", certificate.chain_pem)},
                      {"key", tree.Write("tls/" + name + ".key", certificate.key_pem)}});
  }
  static Value TLS(std::vector<Value> entries) {
    List list;
    for (auto& entry : entries) list.push_back(std::move(entry));
    return Value(Dict{{"certificates", Value(std::move(list))}});
  }

  std::shared_ptr<TLSContext> Load(const Value& tls, TLSOptions options = {},
                                   TLSSources sources = {}) {
    error.clear();
    warnings.clear();
    return TLSContext::Load(tls, "main", sources, options, &error, &warnings);
  }

  // A handshake with the client's name (none when empty), verified against
  // the test authority when the name is one of the certificate's.
  struct Seen {
    bool ok = false;
    std::string error, name, key_type;
  };
  Seen Handshake(uint16_t port, const std::string& server_name, const std::string& sigalgs = "",
                 bool verify = false) {
    TLSClientOptions options;
    options.server_name = server_name;
    options.sigalgs = sigalgs;
    if (verify) options.ca_pem = authority.pem;
    TestTLSClient client(port, options);
    Seen seen;
    seen.ok = client.Handshake();
    seen.error = client.error;
    seen.name = client.PeerName();
    seen.key_type = client.PeerKeyType();
    return seen;
  }

  testing::TempTree tree;
  TestAuthority authority;
  std::string error;
  std::vector<std::string> warnings;
};

TEST_F(TLSContextTest, ChoosesTheCertificateByTheClientsName) {
  auto tls = Load(TLS({Files("first", authority.Issue("first", {"localhost", "docs.localhost"})),
                       Files("wild", authority.Issue("wild", {"*.example.test"})),
                       Files("other", authority.Issue("other", {"other.test", "Mixed.Test"}))}));
  ASSERT_TRUE(tls) << error;
  EXPECT_TRUE(warnings.empty());
  TLSTestServer server(tls);
  struct Case {
    std::string server_name;
    std::string certificate;
    bool verified;  // the certificate holds the name
  };
  const Case cases[] = {
      {"", "first", false},  // no SNI: the first
      {"localhost", "first", true},
      {"docs.localhost", "first", true},
      {"a.example.test", "wild", true},      // a wildcard covers one label
      {"A.Example.TEST", "wild", true},      // names compare without case
      {"a.b.example.test", "first", false},  // not two labels
      {"example.test", "first", false},      // nor none
      {"other.test", "other", true},
      {"mixed.test", "other", true},  // a certificate's own name in capitals
      {"unknown.test", "first", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("SNI " + c.server_name);
    Seen seen = Handshake(server.Port(), c.server_name, "", c.verified);
    ASSERT_TRUE(seen.ok) << seen.error;
    EXPECT_EQ(seen.name, c.certificate);
  }
}

TEST_F(TLSContextTest, TellsWhetherAHostIsCoveredByTheCertificateTheNameChose) {
  auto tls = Load(TLS({Files("first", authority.Issue("first", {"localhost", "docs.localhost"})),
                       Files("wild", authority.Issue("wild", {"*.example.test"}))}));
  ASSERT_TRUE(tls) << error;
  TLSTestServer server(tls);
  struct Case {
    std::string server_name, host;
    bool covered;
  };
  const Case cases[] = {
      {"docs.localhost", "docs.localhost", true},
      {"docs.localhost", "localhost:8443", true},  // the port aside
      {"docs.localhost", "Docs.LocalHost.", true},
      {"docs.localhost", "other.test", false},      // 421 for this one
      {"docs.localhost", "a.example.test", false},  // another certificate's name
      {"a.example.test", "b.example.test", true},
      {"a.example.test", "example.test", false},
      {"a.example.test", "[::1]:8443", false},
      {"a.example.test", "", true},  // no Host: nothing to misdirect
      {"unknown.test", "other.test", true},  // the name chose nothing: no 421
      {"", "other.test", true},              // no name at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("SNI " + c.server_name + ", host " + c.host);
    TLSClientOptions options;
    options.server_name = c.server_name;
    TestTLSClient client(server.Port(), options);
    ASSERT_TRUE(client.Handshake()) << client.error;
    EXPECT_EQ(client.Ask("covers " + c.host), c.covered ? "yes" : "no");
  }
}

TEST_F(TLSContextTest, RSAAndECDSACertificatesForTheSameNamesStandSideBySide) {
  // RSA first: the client's signature algorithms decide, not the order.
  auto tls = Load(TLS({Files("rsa", authority.Issue("rsa", {"both.test"}, KeyKind::kRSA)),
                       Files("ecdsa", authority.Issue("ecdsa", {"both.test"}))}));
  ASSERT_TRUE(tls) << error;
  TLSTestServer server(tls);
  struct Case {
    std::string sigalgs, certificate, key_type;
  };
  const Case cases[] = {
      {"ECDSA+SHA256", "ecdsa", "id-ecPublicKey"},
      {"RSA-PSS+SHA256:RSA+SHA256", "rsa", "rsaEncryption"},
  };
  for (const Case& c : cases) {
    for (const std::string name : {"both.test", ""}) {
      SCOPED_TRACE(c.sigalgs + " SNI " + name);
      Seen seen = Handshake(server.Port(), name, c.sigalgs, !name.empty());
      ASSERT_TRUE(seen.ok) << seen.error;
      EXPECT_EQ(seen.name, c.certificate);
      EXPECT_EQ(seen.key_type, c.key_type);
    }
  }
}

TEST_F(TLSContextTest, FilesThatCannotServeStopTheListenerWithOneLineNamingThem) {
  const TestCertificate site = authority.Issue("site", {"site.test"});
  const TestCertificate stranger = authority.Issue("stranger", {"site.test"});
  const std::string certificate = tree.Write("tls/site.pem", site.chain_pem);
  const std::string key = tree.Write("tls/site.key", site.key_pem);
  const std::string stranger_key = tree.Write("tls/stranger.key", stranger.key_pem);
  const std::string garbage = tree.Write("tls/garbage.pem", "not a certificate\n");
  const std::string missing = tree.Path("tls/missing.pem");
  // An encrypted key, as "openssl genpkey -aes256" writes one.
  std::string encrypted;
  {
    BIO* in = BIO_new_mem_buf(site.key_pem.data(), static_cast<int>(site.key_pem.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    PEM_write_bio_PKCS8PrivateKey(out, pkey, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    encrypted.assign(data, static_cast<size_t>(length));
    BIO_free(out);
    BIO_free(in);
    EVP_PKEY_free(pkey);
  }
  const std::string locked = tree.Write("tls/locked.key", encrypted);
  auto entry = [](const std::string& c, const std::string& k) {
    return Value(Dict{{"certificate", c}, {"key", k}});
  };
  struct Case {
    std::string what;
    Value tls;
    std::vector<std::string> words;  // in the message
  };
  const std::vector<Case> cases = {
      {"missing certificate",
       TLS({entry(missing, key)}),
       {"certificate \"" + missing + "\"", "cannot be read", "No such file"}},
      {"missing key",
       TLS({entry(certificate, missing)}),
       {"key \"" + missing + "\"", "cannot be read"}},
      {"a directory", TLS({entry(tree.Path("tls"), key)}), {"is not a regular file"}},
      {"not PEM",
       TLS({entry(garbage, key)}),
       {"certificate \"" + garbage + "\"", "holds no PEM certificate"}},
      {"a key that is not a key",
       TLS({entry(certificate, certificate)}),
       {"key \"" + certificate + "\"", "holds no PEM private key"}},
      {"an encrypted key", TLS({entry(certificate, locked)}), {"key \"" + locked, "encrypted"}},
      {"another certificate's key",
       TLS({entry(certificate, stranger_key)}),
       {"key \"" + stranger_key + "\" does not match certificate \"" + certificate + "\""}},
      {"a second entry broken",
       TLS({entry(certificate, key), entry(certificate, missing)}),
       {"key \"" + missing + "\""}},
      {"no key named",
       TLS({Value(Dict{{"certificate", certificate}})}),
       {"certificate entry 1 names no \"key\" file"}},
      {"no certificate", Value(Dict{{"certificates", Value(List{})}}), {"names no certificate"}},
      {"not a dictionary", Value("tls.pem"), {"\"tls\" is not a dictionary"}},
      {"a made name that is no host",
       Value(Dict{{"self_signed", Value::list({"a b"})}}),
       {"self_signed name \"a b\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Load(c.tls));
    EXPECT_TRUE(error.starts_with("listener \"main\": TLS ")) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    for (const std::string& word : c.words) EXPECT_NE(error.find(word), std::string::npos) << error;
  }
}

TEST_F(TLSContextTest, ACertificateOutsideItsValidityIsServedWithAWarning) {
  auto tls =
      Load(TLS({Files("old", authority.Issue("old", {"old.test"}, KeyKind::kECDSA, -30, -1)),
                Files("early", authority.Issue("early", {"early.test"}, KeyKind::kECDSA, 2, 30))}));
  ASSERT_TRUE(tls) << error;
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("listener \"main\": TLS certificate \"" + tree.Path("tls/old.pem") +
                             "\" expired on "),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("is not valid before"), std::string::npos) << warnings[1];
  TLSTestServer server(tls);
  EXPECT_EQ(Handshake(server.Port(), "old.test").name, "old");
}

TEST_F(TLSContextTest, PathsAreFoundAsEveryPathIsAndTheKeyMayStandInTheSecrets) {
  const TestCertificate site = authority.Issue("site", {"site.test"});
  tree.Write("site/tls/site.pem", site.chain_pem);
  tree.Write("site/private/site.key", site.key_pem);
  testing::WorkingDirectory here(tree.Path("site"));
  // The settings store and the file driver of a framework whose secrets
  // name the key.
  models::QimModel qim =
      testing::BuildQim(Value(Dict{{"secrets", Dict{{"tls_key", "private/site.key"}}}}));
  auto tls = Load(TLS({Value(Dict{{"certificate", "tls/site.pem"}})}), {},
                  {qim.Settings.get(), qim.Request.get()});
  ASSERT_TRUE(tls) << error;
  TLSTestServer server(tls);
  EXPECT_EQ(Handshake(server.Port(), "site.test", "", true).name, "site");
  // Both files are never served, whatever the name.
  struct stat key;
  ASSERT_EQ(::stat(tree.Path("site/private/site.key").c_str(), &key), 0);
  EXPECT_TRUE(IsUnservedFile(key.st_dev, key.st_ino));
}

TEST_F(TLSContextTest, MadeCertificatesCoverTheirNamesWithAFreshECDSAKey) {
  std::shared_ptr<TLSContext> tls;
  {
    testing::WorkingDirectory here(tree.Root());
    tls = Load(
        Value(Dict{{"self_signed", Value::list({"localhost", "docs.localhost", "127.0.0.1"})}}));
  }
  ASSERT_TRUE(tls) << error;
  EXPECT_TRUE(std::filesystem::is_empty(tree.Root()));  // nothing written
  TLSTestServer server(tls);
  TLSClientOptions options;
  options.server_name = "docs.localhost";
  TestTLSClient client(server.Port(), options);
  ASSERT_TRUE(client.Handshake()) << client.error;
  EXPECT_EQ(client.PeerName(), "localhost");
  EXPECT_EQ(client.PeerKeyType(), "id-ecPublicKey");
  X509* peer = SSL_get0_peer_certificate(client.Raw());
  ASSERT_TRUE(peer);
  char group[64] = "";
  size_t group_length = 0;
  EVP_PKEY_get_group_name(X509_get0_pubkey(peer), group, sizeof group, &group_length);
  EXPECT_STREQ(group, "prime256v1");
  for (const char* name : {"localhost", "docs.localhost"}) {
    EXPECT_EQ(X509_check_host(peer, name, 0, 0, nullptr), 1) << name;
  }
  EXPECT_EQ(X509_check_ip_asc(peer, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(peer, "other.localhost", 0, 0, nullptr), 0);
  // Signed by its own key.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(peer), X509_get_subject_name(peer)), 0);
  EXPECT_EQ(X509_verify(peer, X509_get0_pubkey(peer)), 1);
  EXPECT_EQ(client.Ask("covers docs.localhost:38443"), "yes");
  EXPECT_EQ(client.Ask("covers example.test"), "no");
}

TEST_F(TLSContextTest, AReloadServesNewCertificatesToNewHandshakesOnly) {
  const Value entry = Files("site", authority.Issue("before", {"site.test"}));
  auto tls = Load(TLS({entry}));
  ASSERT_TRUE(tls) << error;
  TLSTestServer server(tls);
  TLSClientOptions options;
  options.server_name = "site.test";
  TestTLSClient open(server.Port(), options);
  ASSERT_TRUE(open.Handshake()) << open.error;
  EXPECT_EQ(open.PeerName(), "before");

  // Renewed in place (a new file at the same path, as an ACME client does).
  const TestCertificate renewed = authority.Issue("after", {"site.test"});
  const std::string certificate = entry.as_dict().get("certificate").as_string();
  const std::string key = entry.as_dict().get("key").as_string();
  tree.Write("tls/new.pem", renewed.chain_pem);
  tree.Write("tls/new.key", renewed.key_pem);
  std::filesystem::rename(tree.Path("tls/new.pem"), certificate);
  std::filesystem::rename(tree.Path("tls/new.key"), key);
  // The renewed files are never served, even before the reload reads them.
  struct stat status;
  ASSERT_EQ(::stat(key.c_str(), &status), 0);
  EXPECT_TRUE(IsUnservedFile(status.st_dev, status.st_ino));

  EXPECT_EQ(tls->Reload(&warnings), "");
  EXPECT_EQ(Handshake(server.Port(), "site.test", "", true).name, "after");
  EXPECT_EQ(open.Ask("echo still here"), "echo still here");

  // A broken renewal: the certificates in use stay, and the message says why.
  tree.Write("tls/site.key", "-----BEGIN PRIVATE KEY-----\ntruncated\n");
  const std::string failed = tls->Reload(&warnings);
  EXPECT_NE(failed.find("listener \"main\": TLS key \"" + key + "\""), std::string::npos) << failed;
  EXPECT_EQ(Handshake(server.Port(), "site.test", "", true).name, "after");
  EXPECT_EQ(open.Ask("echo and still"), "echo and still");
}

TEST_F(TLSContextTest, ReloadsWhileHandshakesGoOn) {
  auto tls = Load(TLS({Files("site", authority.Issue("site", {"site.test"}))}));
  ASSERT_TRUE(tls) << error;
  TLSTestServer server(tls);
  std::atomic<bool> done{false};
  std::atomic<int> reloads{0};
  std::thread reloader([&] {
    while (!done) {
      std::vector<std::string> lines;
      if (tls->Reload(&lines).empty()) ++reloads;
    }
  });
  // Each connection keeps the certificates it began with, however many
  // reloads pass while it lives.
  std::vector<std::unique_ptr<TestTLSClient>> open;
  for (int i = 0; i < 40; ++i) {
    TLSClientOptions options;
    options.server_name = "site.test";
    options.ca_pem = authority.pem;
    open.push_back(std::make_unique<TestTLSClient>(server.Port(), options));
    ASSERT_TRUE(open.back()->Handshake()) << open.back()->error;
    ASSERT_EQ(open.back()->Ask("covers site.test"), "yes");
  }
  done = true;
  reloader.join();
  EXPECT_GT(reloads.load(), 0);
  for (auto& client : open) EXPECT_EQ(client->Ask("echo after"), "echo after");
}

}  // namespace
}  // namespace qim::drivers
