// Anchor of the engine library; its units live beside this file.
namespace vesk::engine {}
