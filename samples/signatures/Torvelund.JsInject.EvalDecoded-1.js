/* Synthetic sample for the torvelund test suite: eval of base64, commented out.
eval(atob('YWxlcnQoMSk='));
*/
