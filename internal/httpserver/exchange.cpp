// HTTP/1 without I/O: requests parsed out of the bytes received, answers made into bytes; see exchange.h.
#include "internal/httpserver/exchange.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>

namespace quarn::httpserver {

using detail::Access;

namespace {

// A request line no longer than this is checked as soon as it is complete, before the rest of its header
// block has come; a longer one is checked with the block.
constexpr std::size_t kEarlyLineCheck = 8192;

enum class BodyResult { kDone, kNeedMore, kStop };

struct Discarded {
  BodyResult result;
  std::size_t consumed;  // how much of the data the parser took
};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Feeds a body to the parser, which throws it away or keeps it (RequestParser::KeepBody).
Discarded discardBody(RequestParser& parser, std::string_view data) {
  std::size_t consumed = 0;
  while (!parser.is_done()) {
    if (consumed == data.size()) return {BodyResult::kNeedMore, consumed};
    boost::beast::error_code ec;
    const std::size_t n = parser.PutBody(data.substr(consumed), ec);
    consumed += n;
    if (ec == boost::beast::http::error::need_more || (!ec && n == 0)) return {BodyResult::kNeedMore, consumed};
    if (ec) return {BodyResult::kStop, consumed};
  }
  return {BodyResult::kDone, consumed};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A complete first line that cannot be a request line: one without a version (HTTP/0.9's "GET /health"), with
// no target, with something else where the version belongs ("GET /a b"), or an empty one. Refused at once, as
// no blank line may ever make it a request; a well-formed version of any number is left to the full parse.
bool lineNeverARequest(std::string_view rest) {
  const std::string_view head = rest.substr(0, kEarlyLineCheck);
  const std::size_t lf = head.find('\n');
  if (lf == std::string_view::npos) return false;
  std::string_view line = head.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t methodEnd = line.find(' ');
  if (methodEnd == std::string_view::npos) return true;
  const std::size_t targetEnd = line.find(' ', methodEnd + 1);
  if (targetEnd == std::string_view::npos) return true;
  const std::string_view version = line.substr(targetEnd + 1);
  return !(version.size() == 8 && version.starts_with("HTTP/") && isDigit(version[5]) && version[6] == '.' &&
           isDigit(version[7]));
}

}  // namespace

Scratch::Scratch() : readBuffer(new char[kReadSize]) {
  // Room for a part of answers that reached kReadSize plus the one that crossed it.
  out.reserve(2 * kReadSize);
  path.reserve(256);
  // A thread that takes a worker over after a hand-over starts with these, so that its first requests, too,
  // allocate nothing unless they are large.
  fields.reserve(32);
  query.text.reserve(256);
  query.fields.reserve(16);
  body.reserve(4096);
}

Exchange::Exchange(ExchangeState& st, Scratch& s, std::string_view data, bool inPending,
                   const std::atomic<bool>& draining)
    : st_(st),
      s_(s),
      data_(data),
      inPending_(inPending),
      draining_(draining),
      scanFrom_(inPending ? st.pending->scanned : 0) {
  // Also after a pause in which the answers waited for the socket.
  s_.date = s_.dates.Now();
}

Exchange::Step Exchange::Next() {
  if (callReady_) {
    callReady_ = false;
    return Step::kCall;
  }
  if (checkFlush_) {
    checkFlush_ = false;
    // A long run of pipelined requests is answered in parts, so that the answers stay the size they have.
    if (s_.out.size() >= kReadSize) return Step::kFlush;
  }
  while (pos_ < data_.size() && !st_.closeAfter) {
    if (st_.pending != nullptr && st_.pending->body) {
      const Discarded d = discardBody(*st_.pending->body, data_.substr(pos_));
      pos_ += d.consumed;
      scanFrom_ = 0;
      if (d.result == BodyResult::kNeedMore) break;
      if (st_.pending->reading) {
        if (bodyArrived(/*stopped=*/d.result == BodyResult::kStop)) return Step::kCall;
        break;
      }
      releaseHeld(d.result == BodyResult::kStop);
      continue;
    }
    if (st_.blanksAllowed > 0) {
      while (st_.blanksAllowed > 0 && pos_ < data_.size() && (data_[pos_] == '\r' || data_[pos_] == '\n')) {
        ++pos_;
        --st_.blanksAllowed;
      }
      if (pos_ == data_.size()) break;
      st_.blanksAllowed = 0;
    }
    const std::string_view rest = data_.substr(pos_);
    const HeaderEnd end = FindHeaderEnd(rest, scanFrom_);
    if (end.size == 0) {
      scanFrom_ = end.resumeAt;
      if (rest.size() > kMaxHeaderBytes) {
        refuse(431);
      } else if (lineNeverARequest(rest)) {
        refuse(400);
        pos_ = data_.size();
      }
      break;
    }
    scanFrom_ = 0;
    if (end.size > kMaxHeaderBytes) {
      refuse(431);
      break;
    }
    switch (begin(rest, end.size, /*bodyRead=*/false)) {
      case Begun::kCall:
        return Step::kCall;
      case Begun::kLimit:
        return Step::kLimit;
      case Begun::kAnswered:
        break;
    }
    if (s_.out.size() >= kReadSize) return Step::kFlush;
  }
  return Step::kWait;
}

Exchange::Begun Exchange::begin(std::string_view rest, std::size_t headerSize, bool bodyRead) {
  Scratch& s = s_;
  const PreparedHeader header = PrepareHeader(rest, headerSize, s.header);
  current_.emplace(s.fields);
  RequestParser& parser = *current_;
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::beast::net::const_buffer(header.block.data(), header.block.size()), ec);
  if (ec || !parser.is_header_done()) {
    refuse(parser.RefusalFor(ec, header.block));
    current_.reset();
    pos_ += rest.size();
    return Begun::kAnswered;
  }
  const std::optional<Target> target = ParseTarget(parser.Target(), parser.Method() == "CONNECT", s.path);
  if (!target) {
    refuse(400);
    current_.reset();
    pos_ += rest.size();
    return Begun::kAnswered;
  }
  // After a POST, up to four CR or LF bytes that some clients send after the body are skipped before the
  // next request line.
  st_.blanksAllowed = parser.Method() == "POST" ? 4 : 0;

  const bool http11 = parser.HTTP11();
  http11_ = http11;
  // The handler's answer carries the request's version; the preface's answer, like the server's own
  // refusals, says HTTP/1.1.
  http10_ = !http11 && !header.preface;
  const bool chunked = parser.chunked();
  const boost::optional<std::uint64_t> length = parser.content_length();
  const bool hasBody = chunked || (length && *length > 0);
  close_ = !parser.keep_alive();
  st_.clientDone = close_ && !hasBody;
  // A sender of HTTP/1.0 may not know chunked coding, so such a message's framing cannot be trusted: what
  // follows its body might be a request that an intermediary took as part of it.
  if (!http11 && chunked) close_ = true;
  keepAlive10_ = !http11 && !close_;
  readBody_ = hasBody && !bodyRead;
  head_ = parser.Method() == "HEAD";
  rest_ = rest;
  headerSize_ = headerSize;
  // A body read already lies in the connection's buffers, not in data.
  advance_ = bodyRead ? 0 : headerSize;
  s.errorStatus = 0;

  Access::Reset(s.response);
  if (target->form == TargetForm::kAsterisk && parser.Method() == "OPTIONS") {
    discardRules(length ? std::optional<std::uint64_t>(*length) : std::nullopt);
    s.response.WriteHeader(200);  // with "Content-Length: 0", as the body is empty
    finishRequest();
    return Begun::kAnswered;
  }
  fillRequest(*target);
  // Only a request that has a body asks the handler whether it takes one, so that the others cost nothing
  // more than before.
  if (readBody_) return Begun::kLimit;
  return Begun::kCall;
}

void Exchange::fillRequest(const Target& target) {
  Scratch& s = s_;
  const RequestParser& parser = *current_;
  Request& r = s.request;
  Access::Set(r, parser.Method(), target.path);
  Access::SetEscapedPath(r, target.escapedPath);
  // A tunnel's "host:port" has no query.
  const std::string_view text = target.form == TargetForm::kAuthority ? std::string_view() : parser.Target();
  if (const std::size_t q = text.find('?'); q != std::string_view::npos) {
    const std::string_view raw = text.substr(q + 1);
    Access::SetQuery(r, raw, detail::DecodeQuery(raw, s.query));
  }
  Access::SetHeaders(r, s.fields);
  Access::SetHost(r, target.authority.empty() ? parser.HostField() : target.authority);
  Access::SetRemoteAddr(r, s.peer);
  Access::SetProto(r, 1, parser.HTTP11() ? 1 : 0);
}

void Exchange::discardRules(std::optional<std::uint64_t> length) {
  if (readBody_ && current_->ExpectsContinue() && http11_) {
    // The client waits for a go-ahead that is never sent; the answer goes at once instead, and the
    // connection cannot be reused while the body's fate is unknown.
    close_ = true;
    readBody_ = false;
  } else if (length && *length >= kMaxDiscardBytes) {
    close_ = true;
    readBody_ = false;
  }
}

void Exchange::Limit(std::optional<std::size_t> limit) {
  RequestParser& parser = *current_;
  const boost::optional<std::uint64_t> length = parser.content_length();
  if (!limit) {
    discardRules(length ? std::optional<std::uint64_t>(*length) : std::nullopt);
    callReady_ = true;
    return;
  }
  readBody_ = false;
  // Refused before any of it is read, and without a go-ahead for a client that waits for one.
  if (length && *length > *limit) return tooLarge();
  if (parser.ExpectsContinue() && http11_) s_.out.append(kContinue);
  s_.body.clear();
  parser.KeepBody(s_.body, *limit);
  const Discarded d = discardBody(parser, rest_.substr(headerSize_));
  if (d.result == BodyResult::kDone) {
    advance_ = headerSize_ + d.consumed;
    Access::SetBody(s_.request, s_.body);
    callReady_ = true;
    return;
  }
  if (d.result == BodyResult::kStop) {
    if (parser.TooLarge()) return tooLarge();
    refuse(400);
    current_.reset();
    pos_ = data_.size();
    return;
  }
  // The rest comes in later reads, on the loop: the header waits in the connection's buffers, where the
  // request's views are made again once the body is whole, as the bytes read now will be gone by then.
  Pending& p = st_.Buffers(s_.pool);
  p.head.assign(rest_.substr(0, headerSize_));
  p.bodyText.assign(s_.body);
  p.reading = true;
  p.body.emplace(std::move(parser));
  p.body->KeepBody(p.bodyText, *limit);
  current_.reset();
  pos_ += headerSize_ + d.consumed;
}

bool Exchange::bodyArrived(bool stopped) {
  Pending& p = *st_.pending;
  const bool large = stopped && p.body->TooLarge();
  p.body.reset();
  p.reading = false;
  if (stopped && !large) {
    // Broken framing: there is no body to give.
    p.head.clear();
    p.bodyText.clear();
    refuse(400);
    pos_ = data_.size();
    return false;
  }
  // The header was parsed before, so it parses again.
  if (begin(p.head, p.head.size(), /*bodyRead=*/true) != Begun::kCall) return false;
  if (large) {
    tooLarge();
    callReady_ = false;
  } else {
    Access::SetBody(s_.request, p.bodyText);
  }
  return true;
}

void Exchange::tooLarge() {
  s_.errorStatus = 413;
  // What is left of the body is never read.
  close_ = true;
  readBody_ = false;
  callReady_ = true;
}

void Exchange::Answer(bool returned) {
  checkFlush_ = true;
  // The call may have taken long.
  s_.date = s_.dates.Now();
  if (!returned) {
    // The request gets no answer.
    st_.closeAfter = true;
    current_.reset();
    pos_ = data_.size();
    return;
  }
  finishRequest();
}

void Exchange::finishRequest() {
  Scratch& s = s_;
  RequestParser& parser = *current_;
  bool close = close_ || Access::CloseRequested(s.response);
  std::size_t used = advance_;
  if (st_.pending != nullptr) {
    // A body read for the call, and its header, are done with.
    st_.pending->head.clear();
    st_.pending->bodyText.clear();
  }
  if (readBody_) {
    const Discarded d = discardBody(parser, rest_.substr(used));
    used += d.consumed;
    if (d.result == BodyResult::kNeedMore) {
      Pending& p = st_.Buffers(s.pool);
      p.held.clear();
      p.heldMarks = appendAnswer(p.held, s.response, http10_, head_, "", s.date);
      p.heldClose = close;
      p.heldKeepAlive10 = keepAlive10_;
      p.body.emplace(std::move(parser));
      current_.reset();
      pos_ += used;
      return;
    }
    close = close || d.result == BodyResult::kStop;
  }
  appendAnswer(s.out, s.response, http10_, head_, connectionField(close, keepAlive10_), s.date);
  current_.reset();
  pos_ += used;
}

void Exchange::Keep() {
  if (st_.closeAfter) {
    // Nothing after the last answer is ever parsed; but the client sent it, so the close lingers.
    if (pos_ < data_.size()) st_.clientDone = false;
    if (st_.pending != nullptr) {
      st_.pending->in.clear();
      st_.pending->body.reset();
      st_.pending->reading = false;
      st_.pending->head.clear();
      st_.pending->bodyText.clear();
    }
    return;
  }
  if (inPending_) {
    st_.pending->in.erase(0, pos_);
  } else if (pos_ < data_.size()) {
    st_.Buffers(s_.pool).in.assign(data_.substr(pos_));
  }
  if (st_.pending != nullptr) st_.pending->scanned = st_.pending->in.empty() ? 0 : scanFrom_;
}

void Exchange::releaseHeld(bool close) {
  Pending& p = *st_.pending;
  const std::string_view field = connectionField(close || p.heldClose, p.heldKeepAlive10);
  // Dated when it goes, not when it was made: the body may have taken its time.
  if (const std::size_t at = p.heldMarks.date; at != std::string::npos) {
    p.held.replace(at, p.held.find("\r\n", at) - at, s_.date);
  }
  std::string& out = s_.out;
  out.append(p.held, 0, p.heldMarks.connection);
  out.append(field);
  out.append(p.held, p.heldMarks.connection);
  p.held.clear();
  p.body.reset();
}

std::string_view Exchange::connectionField(bool close, bool keepAlive10) {
  if (close || draining()) {
    st_.closeAfter = true;
    return "Connection: close\r\n";
  }
  return keepAlive10 ? "Connection: keep-alive\r\n" : "";
}

void Exchange::refuse(int status) {
  Response& response = s_.response;
  Access::Reset(response);
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.WriteHeader(status);
  char text[64];
  char* end = std::to_chars(text, text + 4, status).ptr;
  *end++ = ' ';
  const std::string_view reason = statusText(status);
  end = std::copy(reason.begin(), reason.end(), end);
  response.Write(std::string_view(text, static_cast<std::size_t>(end - text)));
  st_.closeAfter = true;
  st_.clientDone = false;
  appendAnswer(s_.out, response, /*http10=*/false, /*head=*/false, "Connection: close\r\n", s_.date);
}

}  // namespace quarn::httpserver
