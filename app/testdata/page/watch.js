// Reports each violation of the page's policy as it happens.
document.addEventListener('securitypolicyviolation', (event) => {
  shell.invoke('violation', {directive: event.violatedDirective});
});
