// Placeholder entry point until the launcher wiring lands.
namespace vesk::app {}
