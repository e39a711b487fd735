/*
 * Plays the device end of an MCUboot serial recovery session on a pseudo-terminal. The thread in
 * run() gathers bytes into lines; handleLine() decodes a line, looks up the faults due for it,
 * builds a CBOR answer and writes it back framed as base64 text. Tests steer and inspect the
 * simulator from their own threads meanwhile: mutex_ guards the records, fault rules, queued bytes
 * and image, while the simple switches are atomics. The mutex is released before the thread writes
 * to the terminal or sleeps, so a slow line does not hold up a test.
 */
#include "smp_device_simulator.h"

#include <QCborArray>
#include <QCborStreamReader>
#include <QCborValue>

namespace test_support {

namespace {

constexpr int kRcInvalid = 3;
constexpr int kRcNotFound = 5;
constexpr int kRcNotSupported = 8;
// A multiple of 4, so each piece decodes as base64 on its own.
constexpr qsizetype kSplitPiece = 24;  // base64 characters per answer line when split

// The casts to unsigned come first because char may be signed and a byte such as 0xA5 would widen
// to a negative number. Bytes 01 2C give 0x012C, 300. The caller makes sure that at + 1 lies
// inside data.
std::uint16_t bigEndian16(const QByteArray& data, qsizetype at)
{
    return std::uint16_t((std::uint8_t(data[at]) << 8) | std::uint8_t(data[at + 1]));
}

void appendBigEndian16(QByteArray& out, std::uint16_t value)
{
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
}

// The answer is fixed: it does not change with what was uploaded or erased, so it says nothing
// about image_.
QCborMap imageList()
{
    QCborMap slot;
    slot.insert(QStringLiteral("slot"), 0);
    slot.insert(QStringLiteral("version"), QStringLiteral("1.0.0"));
    slot.insert(QStringLiteral("hash"), QByteArray(32, '\xA5'));
    slot.insert(QStringLiteral("bootable"), true);
    slot.insert(QStringLiteral("pending"), false);
    slot.insert(QStringLiteral("confirmed"), true);
    slot.insert(QStringLiteral("active"), true);
    slot.insert(QStringLiteral("permanent"), false);
    QCborMap reply;
    reply.insert(QStringLiteral("images"), QCborArray{slot});
    reply.insert(QStringLiteral("splitStatus"), 0);
    return reply;
}

QCborMap rcOnly(int rc)
{
    QCborMap reply;
    reply.insert(QStringLiteral("rc"), rc);
    return reply;
}

}  // namespace

SmpDeviceSimulator::SmpDeviceSimulator() = default;

SmpDeviceSimulator::~SmpDeviceSimulator() { stop(); }

bool SmpDeviceSimulator::start()
{
    if (!pty_.isOpen())
        return false;
    // exchange() lets one caller create the thread. A repeated start() returns true and leaves the
    // running thread alone; assigning over a joinable std::thread would terminate the process.
    if (!running_.exchange(true))
        thread_ = std::thread([this] { run(); });
    return true;
}

void SmpDeviceSimulator::stop()
{
    // run() checks the flag once per turn, so the join lasts as long as the current turn, a paced
    // answer included.
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

void SmpDeviceSimulator::setPacedBaud(int baud) { paced_baud_ = baud; }
void SmpDeviceSimulator::setBabbling(bool babbling) { babbling_ = babbling; }

void SmpDeviceSimulator::setOtpRecord(std::uint32_t key, const QByteArray& value)
{
    std::lock_guard lock(mutex_);
    otp_.insert(key, value);
}

void SmpDeviceSimulator::removeOtpRecord(std::uint32_t key)
{
    std::lock_guard lock(mutex_);
    otp_.remove(key);
}

void SmpDeviceSimulator::addFault(const FaultRule& rule)
{
    std::lock_guard lock(mutex_);
    faults_.append(rule);
}

void SmpDeviceSimulator::clearFaults()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void SmpDeviceSimulator::sendRaw(const QByteArray& bytes)
{
    std::lock_guard lock(mutex_);
    // The bytes and their count grow under one lock. waitUntilSent() compares running totals, so
    // bytes queued during its wait extend that wait.
    outgoing_ += bytes;
    raw_queued_ += bytes.size();
}

bool SmpDeviceSimulator::waitUntilSent(std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    while (locked(raw_sent_) < locked(raw_queued_)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void SmpDeviceSimulator::pullOut()
{
    // With no thread using the terminal it can be closed right here. Otherwise the thread closes
    // it between two turns, so the descriptor does not vanish under a read or write in progress.
    if (!running_) {
        pty_.closeMaster();
        pulled_ = true;
        return;
    }
    pull_out_ = true;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!pulled_ && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

QByteArray SmpDeviceSimulator::receivedImage() const { return locked(image_); }
qint64 SmpDeviceSimulator::announcedLength() const { return locked(announced_length_); }
int SmpDeviceSimulator::resetCount() const { return locked(resets_); }
int SmpDeviceSimulator::eraseCount() const { return locked(erases_); }
bool SmpDeviceSimulator::pulledOut() const { return pulled_; }

QList<SmpDeviceSimulator::Request> SmpDeviceSimulator::requests() const { return locked(requests_); }

QList<SmpDeviceSimulator::Request> SmpDeviceSimulator::requests(Command command) const
{
    std::lock_guard lock(mutex_);
    QList<Request> selected;
    for (const Request& request : requests_) {
        if (request.command == command)
            selected.append(request);
    }
    return selected;
}

QStringList SmpDeviceSimulator::protocolErrors() const { return locked(errors_); }

void SmpDeviceSimulator::clearRecord()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
    errors_.clear();
}

bool SmpDeviceSimulator::waitForRequests(Command command, int count, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    // Counts what requests_ holds now, so clearRecord() makes the count start from zero again.
    while (requests(command).size() < count) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Op, group and id must all match. A known id under the wrong op, such as 0/1/1, becomes Other and
// is answered with rc 8.
SmpDeviceSimulator::Command SmpDeviceSimulator::commandOf(std::uint8_t op, std::uint16_t group, std::uint8_t id)
{
    if (op == 0 && group == 1 && id == 0)
        return Command::ImageState;
    if (op == 2 && group == 1 && id == 1)
        return Command::ImageUpload;
    if (op == 2 && group == 1 && id == 5)
        return Command::ImageErase;
    if (op == 2 && group == 0 && id == 5)
        return Command::Reset;
    if (op == 0 && group == 64 && id == 0)
        return Command::OtpRead;
    return Command::Other;
}

// Works bit by bit, highest bit first, with polynomial 0x1021, start value 0xFFFF and a final
// inversion; empty input therefore gives 0. From 0xFFFF a 0 bit shifts to 0xFFFE and, as the top
// bit was 1, is then XORed to 0xEFDF.
std::uint16_t SmpDeviceSimulator::crc16Genibus(const QByteArray& bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const char c : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = (std::uint8_t(c) >> bit) & 1;
            // Taken before the shift, which pushes this bit out.
            const bool top = crc & 0x8000;
            crc = std::uint16_t(crc << 1);
            if (in != top)
                crc ^= 0x1021;
        }
    }
    return std::uint16_t(crc ^ 0xFFFF);
}

// Locks mutex_ itself, so code that already holds it, such as answer() and answerUpload(), appends
// to errors_ directly instead.
void SmpDeviceSimulator::error(const QString& text)
{
    std::lock_guard lock(mutex_);
    errors_.append(text);
}

void SmpDeviceSimulator::run()
{
    QByteArray pending;
    Clock::time_point line_start = Clock::now();
    auto last_babble = Clock::now();
    while (running_) {
        if (pull_out_ && !pulled_) {
            pty_.closeMaster();
            pulled_ = true;
        }
        // Once pulled out, the thread idles until stop() and touches the terminal no more.
        if (pulled_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        QByteArray out;
        {
            std::lock_guard lock(mutex_);
            // Swapping empties the queue in one step and lets the write happen without the lock.
            out.swap(outgoing_);
        }
        // Measured before console text is added, so raw_sent_ counts only bytes from sendRaw().
        const qsizetype raw = out.size();
        if (babbling_ && Clock::now() - last_babble >= std::chrono::milliseconds(1)) {
            out += "[INF] console: still booting\r\n";
            last_babble = Clock::now();
        }
        if (!out.isEmpty())
            pty_.write(out);
        if (raw > 0) {
            std::lock_guard lock(mutex_);
            raw_sent_ += raw;
        }

        // The timeout sets the length of an idle turn: short enough that babble comes every
        // millisecond, and otherwise that queued bytes, stop() and pullOut() are noticed within
        // about 5 ms.
        const QByteArray got = pty_.read(std::chrono::milliseconds(babbling_ ? 1 : 5));
        if (got.isEmpty())
            continue;
        // Only the first bytes of a new line set the start time; later pieces of the same line
        // must not move it, or pacing would count too late.
        if (pending.isEmpty())
            line_start = Clock::now();
        pending += got;
        qsizetype end;
        // One read may bring half a line or several lines. Complete ones are handled in order and
        // the rest stays in pending for the next turn.
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end + 1);
            pending.remove(0, end + 1);
            // Lines that arrive while babbling are consumed and lost, not answered later.
            if (!babbling_)
                handleLine(line, line_start);
            // A line already behind this one started when this one ended.
            line_start = std::max(line_start, Clock::now());
        }
    }
}

// Peels the layers from the outside in and stops at the first that does not fit, with an entry in
// errors_. On false, request is only partly filled and handleLine() drops it.
bool SmpDeviceSimulator::decodeRequest(const QByteArray& line, Request& request)
{
    request.line = line;
    if (!line.startsWith("\x06\x09")) {
        error(QStringLiteral("line without the start bytes 06 09: %1").arg(QString::fromLatin1(line.toHex(' '))));
        return false;
    }
    // Leaves out the two start bytes and the line feed, three in all. A carriage return would stay
    // in and fail the strict decoding.
    const QByteArray text = line.mid(2, line.size() - 3);
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        error(QStringLiteral("request line is not clean base64: %1").arg(QString::fromLatin1(text)));
        return false;
    }
    const QByteArray& frame = *decoded;
    // The smallest frame is 2 length bytes, an 8-byte header and a 2-byte CRC. The length field
    // counts all but itself: a one-byte body makes a 13-byte frame with 11 in the field.
    if (frame.size() < 12 || bigEndian16(frame, 0) != frame.size() - 2) {
        error(QStringLiteral("frame length field does not match: %1").arg(QString::fromLatin1(frame.toHex(' '))));
        return false;
    }
    const QByteArray packet = frame.mid(2, frame.size() - 4);
    if (crc16Genibus(packet) != bigEndian16(frame, frame.size() - 2)) {
        error(QStringLiteral("bad frame CRC: %1").arg(QString::fromLatin1(frame.toHex(' '))));
        return false;
    }
    request.op = std::uint8_t(packet[0]);
    request.flags = std::uint8_t(packet[1]);
    request.group = bigEndian16(packet, 4);
    request.sequence = std::uint8_t(packet[6]);
    request.id = std::uint8_t(packet[7]);
    request.command = commandOf(request.op, request.group, request.id);
    request.body = packet.mid(8);
    if (bigEndian16(packet, 2) != request.body.size()) {
        error(QStringLiteral("header payload length %1 for a body of %2 bytes").arg(bigEndian16(packet, 2)).arg(request.body.size()));
        return false;
    }
    // Unlike the other checks this one only leaves a note; the request is still answered.
    if (request.flags != 0)
        error(QStringLiteral("request flags %1").arg(request.flags));
    // Decoding through a reader gives the offset where the first item ended, which shows bytes
    // trailing the map.
    QCborStreamReader reader(request.body);
    const QCborValue body = QCborValue::fromCbor(reader);
    if (!body.isMap() || reader.currentOffset() != request.body.size()) {
        error(QStringLiteral("body is not one CBOR map: %1").arg(QString::fromLatin1(request.body.toHex(' '))));
        return false;
    }
    request.map = body.toMap();
    return true;
}

// Called with mutex_ held. Faults of all matching rules add up, while for value and body the last
// matching rule wins. A rule with first 2 and count 3 matches indexes 2, 3 and 4.
unsigned SmpDeviceSimulator::faultsFor(Command command, int index, int& value, QByteArray& body) const
{
    unsigned faults = 0;
    for (const FaultRule& rule : faults_) {
        if (rule.command != command || index < rule.first || (rule.count >= 0 && index >= rule.first + rule.count))
            continue;
        faults |= rule.faults;
        // Taken only from rules whose faults use it, so an added CrLf rule with its default 0 does
        // not overwrite the rc of an ErrorRc rule.
        if (rule.faults & (ErrorRc | OffBack | Seesaw))
            value = rule.value;
        if (rule.faults & RawBody)
            body = rule.body;
    }
    return faults;
}

void SmpDeviceSimulator::handleLine(const QByteArray& line, Clock::time_point line_start)
{
    Request request;
    if (!decodeRequest(line, request))
        return;

    unsigned faults = 0;
    int value = 0;
    QByteArray payload;
    {
        std::lock_guard lock(mutex_);
        // Decoded requests count even when they go unanswered. Neither clearRecord() nor
        // clearFaults() resets these counters, so a rule added late still counts from the
        // simulator's first request.
        const int index = seen_per_command_[int(request.command)]++;
        faults = faultsFor(request.command, index, value, payload);
        // Under these faults answer() is not run, so the image, the expected offset and the
        // counters stay as they were. For RawBody, payload already holds the body of the rule.
        if (!(faults & (NoReply | PullOut | RawBody)))
            payload = answer(request, faults, value).toCborValue().toCbor();
    }
    if (faults & (NoReply | PullOut)) {
        // Recorded before the line goes, so that a test that sees the program
        // fail also finds the request it failed on.
        {
            std::lock_guard lock(mutex_);
            requests_.append(request);
        }
        if (faults & PullOut) {
            pty_.closeMaster();
            pulled_ = true;
        }
        return;
    }

    const QByteArray reply = frameAnswer(request, payload, faults);
    request.reply_bytes = reply.size();
    if (const int baud = paced_baud_; baud > 0) {
        // Ten bits a byte: 100 bytes at 115200 baud take 8680 microseconds. The product is formed
        // in 64 bits before dividing.
        const auto line_time = [baud](qsizetype bytes) {
            return std::chrono::microseconds(qint64(bytes) * 10 * 1'000'000 / baud);
        };
        // Counted from line_start, so time already spent receiving and decoding is not added a
        // second time.
        std::this_thread::sleep_until(line_start + line_time(line.size()) + line_time(reply.size()));
    }
    {
        // Recorded before the write, so a test that has seen the answer also finds its request.
        std::lock_guard lock(mutex_);
        requests_.append(request);
    }
    pty_.write(reply);
}

// Called with mutex_ held.
QCborMap SmpDeviceSimulator::answer(Request& request, unsigned faults, int value)
{
    // Comes before the switch, so a refused erase or reset is not counted and a refused upload
    // leaves the image alone.
    if (faults & ErrorRc)
        return rcOnly(value);
    switch (request.command) {
    case Command::ImageState:
        return imageList();
    case Command::ImageUpload:
        return answerUpload(request, faults, value);
    case Command::ImageErase:
        ++erases_;
        // Keeps the image's size and announced_length_; only the contents and the expected offset
        // start over.
        image_.fill(char(0xFF));
        expected_offset_ = 0;
        return rcOnly(0);
    case Command::Reset:
        ++resets_;
        return rcOnly(0);
    case Command::OtpRead: {
        const QCborValue key = request.map.value(QStringLiteral("key"));
        if (!key.isInteger() || request.map.size() != 1) {
            errors_.append(QStringLiteral("OTP read without a lone integer \"key\""));
            return rcOnly(kRcInvalid);
        }
        const auto found = otp_.constFind(std::uint32_t(key.toInteger()));
        // Tells a missing key from a stored empty record, which is answered with empty data.
        if (found == otp_.constEnd())
            return rcOnly(kRcNotFound);
        QCborMap reply;
        reply.insert(QStringLiteral("data"), *found);
        return reply;
    }
    case Command::Other:
        break;
    }
    return rcOnly(kRcNotSupported);
}

// Called with mutex_ held.
QCborMap SmpDeviceSimulator::answerUpload(const Request& request, unsigned faults, int value)
{
    const QCborMap& map = request.map;
    const QCborValue data = map.value(QStringLiteral("data"));
    const QCborValue off = map.value(QStringLiteral("off"));
    if (!data.isByteArray() || !off.isInteger() || off.toInteger() < 0) {
        errors_.append(QStringLiteral("upload without \"data\" bytes and an unsigned \"off\""));
        return rcOnly(kRcInvalid);
    }
    const qint64 offset = off.toInteger();
    const QByteArray chunk = data.toByteArray();
    const bool has_len = map.contains(QStringLiteral("len"));
    // Offset 0 restarts the upload even in the middle of another one, with a fresh image of the
    // newly announced size.
    if (offset == 0) {
        const QCborValue len = map.value(QStringLiteral("len"));
        if (!len.isInteger() || len.toInteger() <= 0 || map.value(QStringLiteral("image")) != QCborValue(0)) {
            errors_.append(QStringLiteral("upload at offset 0 without \"len\" and \"image\" 0"));
            return rcOnly(kRcInvalid);
        }
        announced_length_ = len.toInteger();
        image_ = QByteArray(qsizetype(announced_length_), char(0xFF));
        expected_offset_ = 0;
    } else if (has_len || map.contains(QStringLiteral("image"))) {
        errors_.append(QStringLiteral("upload at offset %1 carries \"len\" or \"image\"").arg(offset));
    }

    QCborMap reply;
    reply.insert(QStringLiteral("rc"), 0);
    // A wrong offset is no protocol error: the answer has rc 0 and names where to go on. If 256 is
    // expected, a chunk at 512 is dropped and answered with 256. A negative announced length means
    // no upload has begun.
    if (announced_length_ < 0 || offset != expected_offset_ || (faults & OffStuck)) {
        reply.insert(QStringLiteral("off"), (faults & OffStuck) ? offset : expected_offset_);
        return reply;
    }
    // A chunk may end exactly at the announced length.
    if (offset + chunk.size() > announced_length_) {
        errors_.append(QStringLiteral("upload chunk beyond the announced length"));
        return rcOnly(kRcInvalid);
    }
    image_.replace(qsizetype(offset), chunk.size(), chunk);
    expected_offset_ = offset + chunk.size();
    // Moves the device's own expectation, so the next chunk is accepted at value. With Seesaw,
    // value 128 and 128-byte chunks, the offsets answered run 128, 256, 128, 256.
    if ((faults & OffBack) || ((faults & Seesaw) && offset > value))
        expected_offset_ = value;
    if (faults & OffToEnd)
        expected_offset_ = announced_length_;
    // Only the answer lacks the offset; the device has moved on all the same.
    if (!(faults & OmitOff))
        reply.insert(QStringLiteral("off"), expected_offset_);
    return reply;
}

QByteArray SmpDeviceSimulator::frameAnswer(const Request& request, const QByteArray& payload, unsigned faults) const
{
    QByteArray packet;
    packet.append(char(request.op + 1));  // read and write responses follow their requests
    packet.append(char(0));
    appendBigEndian16(packet, std::uint16_t(payload.size()));
    appendBigEndian16(packet, request.group);
    packet.append(char(request.sequence));
    packet.append(char(request.id));
    packet.append(payload);
    QByteArray frame;
    // Counts the packet and the CRC but not these two bytes, the same rule decodeRequest() checks.
    appendBigEndian16(frame, std::uint16_t(packet.size() + 2));
    frame.append(packet);
    // The CRC covers the packet alone, without the length field.
    appendBigEndian16(frame, std::uint16_t(crc16Genibus(packet) ^ ((faults & BadCrc) ? 1 : 0)));

    const QByteArray text = frame.toBase64();
    const QByteArray eol = (faults & CrLf) ? QByteArray("\r\n") : QByteArray("\n");
    const QByteArray console = QByteArray("[INF] serial recovery: request seen") + eol;
    // Unsplit, one piece is the whole text and the loop runs once. The text is not empty, as the
    // header is in it, so the step is above 0.
    const qsizetype piece = (faults & SplitReply) ? kSplitPiece : text.size();
    QByteArray out;
    if (faults & ConsoleText)
        out += console;
    // A 40-byte frame becomes 56 characters and, when split, lines of 24, 24 and 8.
    for (qsizetype at = 0; at < text.size(); at += piece) {
        if (at > 0 && (faults & ConsoleText))
            out += console;
        out += (at == 0 ? QByteArray("\x06\x09") : QByteArray("\x04\x14")) + text.mid(at, piece) + eol;
    }
    return out;
}

}  // namespace test_support
