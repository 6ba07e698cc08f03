// A widget-sized workload: numbers, strings, JSON, regular expressions and a promise, reporting
// through the host's print function.
function primesBelow(n) {
  const sieve = new Uint8Array(n);
  const primes = [];
  for (let i = 2; i < n; i++) {
    if (sieve[i]) continue;
    primes.push(i);
    for (let j = i * i; j < n; j += i) sieve[j] = 1;
  }
  return primes;
}

const primes = primesBelow(100000);
print("primes below 100000:", primes.length, "largest", primes[primes.length - 1]);

const doc = { title: "Weekly poll", options: ["tea", "coffee", "water"], votes: [12, 30, 7] };
const copy = JSON.parse(JSON.stringify(doc));
const winner = copy.options[copy.votes.indexOf(Math.max(...copy.votes))];
print("poll winner:", winner);

const words = "The quick brown fox jumps over the lazy dog".match(/\b\w{5}\b/g);
print("five-letter words:", words.join(", "));

Promise.resolve(primes.slice(0, 10)).then((first) => print("first primes:", first.join(" ")));

`${primes.length} primes, winner ${winner}`;
