// Never ends on its own: the engine's CPU deadline stops it.
let spins = 0;
for (;;) spins++;
