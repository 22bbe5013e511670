/* Synthetic sample for the torvelund test suite: a script address in character codes, commented out.
var s = document.createElement('script');
s.src = String.fromCharCode(104,116,116,112,58);
*/
