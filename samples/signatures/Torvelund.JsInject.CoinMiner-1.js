/* Synthetic sample for the torvelund test suite: a miner start, commented out.
var m = new CoinHive.Anonymous('key');
*/
