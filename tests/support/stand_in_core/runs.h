#pragma once

namespace vesk::standin {

// "run -c stdin:": local HTTP proxies that route as the configuration says.
int RunServiceTunnel();

// "run -format json -config stdin:": the TUN adapter, statistics lines and the script.
int RunVpnTunnel(int argc, char** argv, char** envp);

// "vesk-dovi-probe": one request line in, one scripted answer list out.
int RunProbe();

}  // namespace vesk::standin
