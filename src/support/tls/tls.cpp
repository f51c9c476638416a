#include "support/tls/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "support/net/connect.hpp"

namespace velkari::support::tls {
namespace {

// A name OpenSSL's directory lookup finds a certificate by: eight hex digits of the subject hash,
// a dot and a sequence number ("002c0b4f.0").
bool is_hash_name(std::string_view name) {
    auto dot = name.find('.');
    if (dot != 8 || dot + 1 == name.size()) return false;
    auto hex = name.substr(0, 8), number = name.substr(9);
    return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
           number.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether one of the trust store's directories (SSL_CERT_DIR, else OpenSSL's default) is hashed.
bool trust_directory_is_hashed() {
    const char* from_env = std::getenv(X509_get_default_cert_dir_env());
    std::string_view dirs = from_env ? from_env : X509_get_default_cert_dir();
    while (!dirs.empty()) {
        auto end = dirs.find(':');
        std::filesystem::path dir(dirs.substr(0, end));
        dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec))
            if (is_hash_name(it->path().filename().native())) return true;
    }
    return false;
}

// The system trust store. The default paths load the whole CA bundle file into memory at once
// (about 150 certificates: ~30 ms of CPU and ~1 MB here); a hashed directory of the same
// certificates is read lazily, one issuer at a time as a handshake needs it. So the directory
// alone serves when it is hashed and no bundle file is named explicitly (SSL_CERT_FILE).
void use_system_trust_store(SSL_CTX* ctx) {
    if (std::getenv(X509_get_default_cert_file_env()) == nullptr && trust_directory_is_hashed()) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
        if (lookup && X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT) == 1) return;
    }
    SSL_CTX_set_default_verify_paths(ctx);
}

// Client sessions by "host:port", so that a repeated connection to a server (the authentication
// every few seconds above all) resumes instead of paying for a full handshake and certificate
// check. Each entry holds the newest session the server issued. Few servers are ever talked to;
// past a bound (a device that sees many bundle hosts), the least recently used one goes.
struct SessionCache {
    struct Entry {
        SSL_SESSION* session = nullptr;
        std::uint64_t used = 0;
    };
    static constexpr std::size_t max_servers = 16;
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> servers;
    std::uint64_t clock = 0;
};

SessionCache& session_cache() {
    static auto* cache = new SessionCache;  // never destroyed: handshakes may still end during exit
    return *cache;
}

// A handle's server key lives in the handle (freed with it), for the callback below.
int key_index() {
    static const int index =
        SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::string*>(key);
        });
    return index;
}

const std::string* key_of(SSL* ssl) { return static_cast<const std::string*>(SSL_get_ex_data(ssl, key_index())); }

// Keeps the server's newest session; takes over the reference.
void store_session(const std::string& key, SSL_SESSION* session) {
    auto& cache = session_cache();
    std::lock_guard lock(cache.mutex);
    auto& entry = cache.servers[key];
    if (entry.session) SSL_SESSION_free(entry.session);
    entry.session = session;
    entry.used = ++cache.clock;
    if (cache.servers.size() <= SessionCache::max_servers) return;
    auto oldest = cache.servers.begin();
    for (auto it = cache.servers.begin(); it != cache.servers.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
    if (oldest->second.session) SSL_SESSION_free(oldest->second.session);
    cache.servers.erase(oldest);
}

// OpenSSL hands over each session the server issues (with TLS 1.3, after the handshake). A copy is
// kept: connections end without a close_notify, and OpenSSL marks a session that ended so as not
// to be resumed, although TLS 1.3 no longer asks for that.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    if (const std::string* key = key_of(ssl)) {
        if (SSL_SESSION* copy = SSL_SESSION_dup(session)) store_session(*key, copy);
    }
    return 0;
}

// Ties the handle to host:port and offers that server's last session.
void offer_session(SSL* ssl, const std::string& host, const std::string& port) {
    auto key = std::make_unique<std::string>(host + ":" + port);
    {
        auto& cache = session_cache();
        std::lock_guard lock(cache.mutex);
        auto found = cache.servers.find(*key);
        if (found != cache.servers.end() && found->second.session && SSL_SESSION_is_resumable(found->second.session)) {
            found->second.used = ++cache.clock;
            SSL_set_session(ssl, found->second.session);
        }
    }
    if (SSL_set_ex_data(ssl, key_index(), key.get()) == 1) key.release();
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> client_context() {
    static std::once_flag once;
    static std::shared_ptr<boost::asio::ssl::context> context;
    std::call_once(once, [] {
        context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        use_system_trust_store(context->native_handle());
        context->set_verify_mode(boost::asio::ssl::verify_peer);
        SSL_CTX* ctx = context->native_handle();
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, on_new_session);
    });
    return context;
}
bool prepare_client(SSL* ssl, const std::string& host, const std::string& port) {
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (net::is_address(bare)) {
        // An IP literal: no SNI (not allowed for addresses), verify the address SAN instead.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) != 1) return false;
    } else {
        if (SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1) return false;
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size()) != 1) return false;
    }
    offer_session(ssl, bare, port);
    return true;
}

void forget_session(SSL* ssl) {
    const std::string* key = key_of(ssl);
    if (key == nullptr) return;
    auto& cache = session_cache();
    std::lock_guard lock(cache.mutex);
    auto found = cache.servers.find(*key);
    if (found == cache.servers.end()) return;
    if (found->second.session) SSL_SESSION_free(found->second.session);
    cache.servers.erase(found);
}

}  // namespace velkari::support::tls
