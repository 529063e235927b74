// The source of zelto_pch: the precompiled header is all it is for.
