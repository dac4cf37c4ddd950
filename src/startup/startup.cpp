/*
 * Turns the command line into a running relay: the options give the key text and two addresses,
 * the key becomes the cipher, and the bound listener, the forward address and the cipher go to the
 * relay of the chosen mode. Option errors return a status, while later failures go through fatalf,
 * which ends the process, so each result's value is used only after its check.
 */
#include "startup/startup.h"

#include <string>
#include <vector>

#include "client/client.h"
#include "common/net/address.h"
#include "common/text/log.h"
#include "common/text/quote.h"
#include "common/net/udp.h"
#include "keying/keying.h"
#include "server/server.h"
#include "startup/key.h"
#include "startup/options.h"

namespace quorvane {

int runMain(int argc, char** argv) {
    // A process can be started with an empty argument list, without even a program name.
    std::string program = argc > 0 && argv[0] ? argv[0] : "quorvane";
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);

    parsedOptions parsed = parseOptions(program, args);
    if (parsed.status != parseStatus::ok) {
        writeStderr(parsed.message);
        return parsed.status == parseStatus::help ? 0 : 2;
    }
    const options& opt = parsed.values;
    verbose = opt.verbose;

    if (opt.mode.empty() || opt.listen.empty() || opt.forward.empty()) {
        writeStderr(usageText);
        return 1;
    }

    result<std::string> psk = loadKey(opt.keyFile, opt.keyEnv);
    if (!psk.ok()) fatalf("Failed to read key file %s: %s", quote(opt.keyFile).c_str(), psk.err.message().c_str());
    // A file holding only white space ends here too, since trimming leaves nothing of it.
    if (psk.value.empty()) fatalf("No key provided. Use -key-file or set QUORVANE_KEY env var");

    std::span<const uint8_t> pskBytes(reinterpret_cast<const uint8_t*>(psk.value.data()), psk.value.size());
    result<aeadKey> key = deriveKey(pskBytes, keyInfo);
    if (!key.ok()) fatalf("HKDF key derivation failed: %s", key.err.message().c_str());
    result<aead> gcm = newGCM(key.value);
    if (!gcm.ok()) fatalf("Failed to create cipher: %s", gcm.err.message().c_str());

    // ":port" means this host when forwarding and every interface when
    // listening.
    result<udpAddr> forward = resolveUDPAddr(opt.forward, loopbackIPv4);
    if (!forward.ok()) {
        fatalf("Failed to resolve forward address %s: %s", quote(opt.forward).c_str(), forward.err.message().c_str());
    }

    result<udpAddr> listenAddr = resolveUDPAddr(opt.listen, anyIPv4);
    // A failed resolution is passed on as the listener's error, so both failures share the message
    // below.
    result<udpSocket> listener = listenAddr.ok() ? udpSocket::bind(listenAddr.value) : result<udpSocket>(listenAddr.err);
    if (!listener.ok()) fatalf("Failed to listen on %s: %s", opt.listen.c_str(), listener.err.message().c_str());

    logf("[quorvane] mode=%s listen=%s forward=%s", opt.mode.c_str(), opt.listen.c_str(), opt.forward.c_str());

    if (opt.mode == "client") runClient(listener.value, forward.value, gcm.value);
    if (opt.mode == "server") runServer(listener.value, forward.value, gcm.value);
    // Reached when the mode is neither word exactly, "Client" included; by then the socket is
    // bound and the start-up line logged.
    fatalf("Invalid mode %s", quote(opt.mode).c_str());
}

}  // namespace quorvane
