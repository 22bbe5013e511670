/* Sample site: a menu script with an injected loader at its end (commented out, inert). */
function toggleMenu(id) { document.getElementById(id).classList.toggle('open'); }
/* ;if(typeof ndsw==="undefined"){var ndsw=true;} */
