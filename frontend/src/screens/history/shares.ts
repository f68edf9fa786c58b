// Whole-number percentages that add up to 100 (largest remainder). A run that sent nothing gives
// every source 0: no share may claim more than was sent.
export function percentShares(values: readonly number[]): number[] {
  const sum = values.reduce((acc, v) => acc + v, 0);
  if (values.every((v) => v === 0)) return values.map(() => 0);
  const total = sum;
  const exact = values.map((v) => (v * 100) / total);
  const shares = exact.map(Math.floor);
  let left = 100 - shares.reduce((acc, v) => acc + v, 0);
  const order = exact.map((e, i) => [e - Math.floor(e), i] as const).sort((a, b) => b[0] - a[0] || a[1] - b[1]);
  for (const [, i] of order) {
    if (left <= 0) break;
    shares[i] += 1;
    left -= 1;
  }
  return shares;
}
