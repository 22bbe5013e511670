/* Synthetic sample for the torvelund test suite: a script tag from URL escapes, commented out.
document.write(unescape('%3C%73%63%72%69%70%74%3E'));
*/
