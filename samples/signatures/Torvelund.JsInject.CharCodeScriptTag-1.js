/* Synthetic sample for the torvelund test suite: a script tag in character codes, commented out.
var t = String.fromCharCode(60,115,99,114,105,112,116,62);
*/
