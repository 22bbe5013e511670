/* Synthetic sample for the torvelund test suite: an injected loader, commented out. */
/* ;if(typeof ndsw==="undefined"){var ndsw=true;} */
