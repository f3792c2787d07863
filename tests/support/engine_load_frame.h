// One statistics frame with load events, in the exact text the engine writes as the "stats" of
// a traffic line. The engine's tests check that its encoder still writes this text; the app's
// tests feed it to load learning.
#pragma once

namespace vesk::test {

// Written for a scheduler whose wall clock stands at 1700000000000 ms.
inline constexpr const char* kEngineLoadFrame =
    R"({"loadEvents":[)"
    R"({"id":"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b","at":1699999990000,"route":"nl-1","tech":"vless","passive_bps":4000000,"confirmed_before_bps":5000000,"outcome":"kept","direction":"down","network":"wifi","networkContext":"cccccccccccccccccccccccc"},)"
    R"({"id":"2b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b","at":1699999995000,"route":"nl-1","tech":"vless","passive_bps":1000000,"confirmed_before_bps":2000000,"alternative":{"route":"de-1","tech":"hysteria2","bps":9000000},"outcome":"switched","direction":"up","network":"wifi","networkContext":"cccccccccccccccccccccccc"},)"
    R"({"id":"3b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b","at":1699999996000,"route":"de-1","tech":"hysteria2","passive_bps":0,"confirmed_before_bps":null,"outcome":"failed","direction":"down","network":"ethernet"})"
    R"(],"epoch":"run-7","routeRevision":"aaaaaaaaaaaaaaaaaaaaaaaa","rxBytes":10,"txBytes":20,"routes":[{"tag":"nl-1","tech":"vless","rxBytes":10,"txBytes":20}]})";

}  // namespace vesk::test
