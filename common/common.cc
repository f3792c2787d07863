// Anchor of the common library; its units live beside this file.
namespace vesk::common {}
