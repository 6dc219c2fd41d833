/*
 * Accepts loopback connections on one thread and answers each on a thread of its own, with one
 * request per connection. The constructor loads the TLS identity, binds and listens before it
 * starts the accept loop, which passes accepted sockets to serve() and answer(). There the request
 * head is read, parsed and recorded, and the handler's response is sent with its delays, pieces
 * and cut. All threads share one State, whose mutex guards what changes while serving. The
 * destructor wakes whatever may be blocked on a socket or a pause and joins the threads before
 * State goes away.
 */
#include "support/http/http_test_server.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/http/sockets.hpp"

namespace veltra::testing {

namespace {

// Takes the free function as a template value, so the unique_ptr types below need no deleter
// argument and store no function pointer.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using SslContext = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS set-up: ") + what);
}

// The pointer leads into the BIO's own memory and the text has no terminating zero, so it is
// copied by length while the BIO is alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The BIO reads straight from the string without copying it, so the text must outlive the returned
// handle.
Bio memory_bio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext()
// stores a copy, so the local handle still frees its own extension.
void add_extension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  check(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "extension");
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  // OpenSSL takes a Winsock SOCKET as an int too.
  Connection(const sockets::Socket& socket, SSL_CTX* tls) : socket_(socket) {
    if (!tls) return;
    ssl_.reset(SSL_new(tls));
    check(ssl_ != nullptr, "SSL_new");
    // The SSL object does not take over the descriptor; closing it stays with the Socket.
    SSL_set_fd(ssl_.get(), static_cast<int>(socket_.get()));
    // Blocks until the handshake ends. A failure is only noted, not thrown, since a client may
    // well refuse the certificate; serve() then skips the answer.
    handshake_ok_ = SSL_accept(ssl_.get()) == 1;
  }

  bool ready() const { return !ssl_ || handshake_ok_; }

  long read(char* buffer, std::size_t size) {
    if (ssl_) return SSL_read(ssl_.get(), buffer, static_cast<int>(size));
    return sockets::receive(socket_, buffer, size);
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // Pieces of at most 1 MiB keep the length within the int that SSL_write() takes. A send may
      // accept less than the piece, so the view advances by the count really sent.
      const std::size_t piece = std::min<std::size_t>(bytes.size(), 1 << 20);
      const long sent = ssl_ ? SSL_write(ssl_.get(), bytes.data(), static_cast<int>(piece))
                             : sockets::send(socket_, bytes.substr(0, piece));
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The TLS closing alert has to go out before the TCP sending side ends, or the client could take
  // the end of the stream for a truncation.
  void finish() {
    if (ssl_) SSL_shutdown(ssl_.get());
    sockets::finish_sending(socket_);
  }

 private:
  // Only a reference, so the socket must outlive the connection; serve() ends the connection's
  // block before its socket goes.
  const sockets::Socket& socket_;
  Ssl ssl_;
  bool handshake_ok_ = false;
};

// Expects every line, the request line included, to end in CRLF, as answer() passes it. The target
// is what lies between the first and the last space: "GET /a b HTTP/1.1" gives "/a b".
std::optional<HttpRequest> parse_request(std::string_view head) {
  HttpRequest request;
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t second = line.rfind(' ');
  // No space leaves first at npos, and a single space makes both positions equal; neither is a
  // request line.
  if (first == std::string_view::npos || second == first) return std::nullopt;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (header.empty()) break;
    const std::size_t colon = header.find(':');
    // A line without a colon is kept, with the whole line as its name and an empty value.
    std::string_view value = colon == std::string_view::npos ? "" : header.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
  }
  return request;
}

}  // namespace

std::vector<std::string> HttpRequest::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) found.push_back(value);
  }
  return found;
}

// A repeated header yields the value received first. nullopt means the header is absent, while an
// empty string means it came without a value.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  auto found = values(name);
  if (found.empty()) return std::nullopt;
  return found.front();
}

HttpResponse HttpResponse::status(int code, std::string_view reason, std::string body,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpResponse response;
  response.head = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers)
    response.head += name + ": " + value + "\r\n";
  // The length is that of the whole body, even if a test then sets cut_after, so the client can
  // notice that a cut body is short. It must be taken before the body is moved away.
  response.head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  response.body = std::make_shared<const std::string>(std::move(body));
  return response;
}

HttpResponse HttpResponse::redirect(int code, std::string_view location) {
  return status(code,
                code == 301   ? "Moved Permanently"
                : code == 302 ? "Found"
                              : "Redirect",
                {}, {{"Location", std::string(location)}});
}

TlsIdentity TlsIdentity::self_signed(const std::string& names) {
#ifdef _WIN32
  // RSA there: Wine's Schannel now and then (a few handshakes in a hundred) finds a valid P-256
  // signature invalid, as if it misread the DER integers.
  Pkey key(EVP_RSA_gen(2048));
#else
  Pkey key(EVP_EC_gen("P-256"));
#endif
  check(key != nullptr, "key generation");
  Certificate certificate(X509_new());
  X509* x = certificate.get();
  // The stored number is one less than the version: 2 means X.509 v3, which the extensions below
  // require.
  check(x && X509_set_version(x, 2) == 1, "certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting a minute in the past tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("veltra test server"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  // Being a CA that may sign certificates lets this one serve as its own trust anchor in a client.
  add_extension(x, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(x, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(x, NID_subject_alt_name, names.c_str());
  // Signing comes last because the signature covers all the fields set above. X509_sign() returns
  // the signature's size, hence the test for more than zero.
  check(X509_sign(x, key.get(), EVP_sha256()) > 0, "signing");

  TlsIdentity identity;
  Bio certificate_pem(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certificate_pem.get(), x) == 1, "certificate PEM");
  identity.certificate_pem = bio_text(certificate_pem.get());
  Bio key_pem(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1,
        "key PEM");
  identity.private_key_pem = bio_text(key_pem.get());
  return identity;
}

// The mutex guards stopping, requests, open_sockets and threads. The handler, TLS context,
// listener and port are set before the accept thread starts and are then read without it.
struct HttpTestServer::State {
  Handler handler;
  SslContext tls;
  sockets::Socket listener;
  sockets::Wakeup wakeup;
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable stopped_signal;
  bool stopping = false;
  std::vector<HttpRequest> requests;
  std::set<sockets::Native> open_sockets;
  std::vector<std::thread> threads;

  // Waits up to `delay`; false when the server is stopping.
  bool pause(std::chrono::milliseconds delay) {
    // The wait releases the mutex, so other connections go on meanwhile. The predicate is tested
    // even for a zero delay, so a stopping server is noticed there too.
    std::unique_lock lock(mutex);
    return !stopped_signal.wait_for(lock, delay, [&] { return stopping; });
  }

  void accept_loop() {
    for (;;) {
      const sockets::Event event = sockets::wait(listener, wakeup);
      if (event == sockets::Event::none) continue;
      if (event == sockets::Event::wakeup) return;
      sockets::Socket socket = sockets::accept(listener);
      if (!socket) continue;
      std::lock_guard lock(mutex);
      // The destructor sets stopping and shuts down the registered sockets under this same mutex.
      // A new socket is therefore either registered in time to be shut down or dropped here.
      if (stopping) return;  // closes the socket
      open_sockets.insert(socket.get());
      threads.emplace_back(
          [this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
    }
  }

  void serve(sockets::Socket socket) {
    {
      Connection connection(socket, tls.get());
      if (connection.ready()) answer(connection);
    }
    std::lock_guard lock(mutex);
    // The handle is removed while still open. Once it is closed, the system may reuse its number
    // for a new connection, which this erase or the destructor would then hit by mistake.
    open_sockets.erase(socket.get());
  }  // closes the socket, which the destructor no longer shuts down

  // Reads only up to the blank line and ignores any request body. A return before finish() leaves
  // the client with a connection that just closes.
  void answer(Connection& connection) {
    std::string head;
    char buffer[4096];
    // The whole head is searched each time because the blank line may be split between two reads.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const long got = connection.read(buffer, sizeof buffer);
      if (got <= 0 || head.size() > 65536) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    // Adding 2 keeps the CRLF of the last line but not the blank line, so parse_request() finds a
    // line end even when there are no headers.
    auto request = parse_request(head.substr(0, head.find("\r\n\r\n") + 2));
    if (!request) return;
    {
      // Recorded before the handler runs, and the lock is released again, so a handler may itself
      // call requests() without a deadlock. Handlers of different connections can run at the same
      // time.
      std::lock_guard lock(mutex);
      requests.push_back(*request);
    }
    HttpResponse response;
    try {
      response = handler(*request);
    } catch (const std::exception& error) {
      response = HttpResponse::status(500, "Internal Server Error", error.what());
    }
    if (!pause(response.head_delay) || !connection.write_all(response.head)) return;
    if (response.body && !send_body(connection, response)) return;
    connection.finish();
  }

  // False when the connection is cut (on purpose or because the client went away).
  bool send_body(Connection& connection, const HttpResponse& response) {
    std::string_view body = *response.body;
    if (response.cut_after) body = body.substr(0, *response.cut_after);
    // With 10 bytes and a chunk size of 4, the pieces are 4, 4 and 2 bytes with a pause before the
    // second and the third. An empty body makes the piece 0, but then the loop does not run.
    const std::size_t piece = response.chunk_size ? response.chunk_size : body.size();
    for (std::size_t offset = 0; offset < body.size(); offset += piece) {
      if (offset > 0 && !pause(response.chunk_interval)) return false;
      if (!connection.write_all(body.substr(offset, piece))) return false;
    }
    // After a cut the result is false although the bytes were sent, so that answer() skips the
    // orderly finish().
    return !response.cut_after;
  }
};

HttpTestServer::HttpTestServer(Handler handler, std::optional<TlsIdentity> tls)
    : state_(std::make_shared<State>()) {
  sockets::ignore_broken_pipes();
  state_->handler = std::move(handler);
  if (tls) {
    state_->tls.reset(SSL_CTX_new(TLS_server_method()));
    check(state_->tls != nullptr, "SSL_CTX_new");
    Bio certificate_pem = memory_bio(tls->certificate_pem);
    Certificate certificate(PEM_read_bio_X509(certificate_pem.get(), nullptr, nullptr, nullptr));
    Bio key_pem = memory_bio(tls->private_key_pem);
    Pkey key(PEM_read_bio_PrivateKey(key_pem.get(), nullptr, nullptr, nullptr));
    check(certificate && key, "reading the identity");
    check(SSL_CTX_use_certificate(state_->tls.get(), certificate.get()) == 1 &&
              SSL_CTX_use_PrivateKey(state_->tls.get(), key.get()) == 1,
          "using the identity");
  }

  state_->listener = sockets::tcp_socket();
  const auto port = state_->listener ? sockets::bind_loopback(state_->listener) : std::nullopt;
  if (!port || !sockets::listen(state_->listener))
    throw std::runtime_error("test HTTP server: cannot listen on 127.0.0.1");
  state_->port = *port;
  // The accept loop may add a connection thread as soon as it runs, so the list is locked until
  // its own thread has been stored.
  std::lock_guard lock(state_->mutex);
  state_->threads.emplace_back([state = state_.get()] { state->accept_loop(); });
}

// Setting stopping comes first, so that no new connection is taken on. Shutting down the sockets
// ends blocked reads and writes, the notification ends pauses, and the wake-up ends the accept
// loop. A handler that is still running is waited for.
HttpTestServer::~HttpTestServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (sockets::Native socket : state_->open_sockets)
      sockets::shutdown_both(socket);
  }
  state_->stopped_signal.notify_all();
  state_->wakeup.signal();
  // Connection threads may still be added until the accept loop has seen the wake-up.
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->threads.empty()) break;
      // Threads are joined outside the lock because serve() needs the mutex to finish. The first
      // batch contains the accept thread; once that is joined nothing more is added, and the next
      // pass collects connections added in between.
      threads.swap(state_->threads);
    }
    for (auto& thread : threads)
      thread.join();
    threads.clear();
  }
}

std::uint16_t HttpTestServer::port() const {
  return state_->port;
}

std::string HttpTestServer::url(std::string_view path, std::string_view host) const {
  return std::string(state_->tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(state_->port) + std::string(path);
}

std::string HttpTestServer::url_by_name(std::string_view path) const {
  return url(path, "localhost");
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace veltra::testing
