KESTRUN-SIG 1
sequence 042
sha256 xyz
key k
signature ====
